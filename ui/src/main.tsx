import { createRoot } from 'react-dom/client';
import { App } from './app/app';
import { AppProviders } from './app/providers';
import { startPrintRenderer } from './features/print-renderer/renderer';
import './styles.css';

// The renderer answers the agent's print jobs whatever the screens show, so it starts first and
// on its own; a failure there must not keep the screens from coming up.
async function startRenderer(): Promise<void> {
  try {
    await startPrintRenderer();
  } catch (error) {
    console.error('Failed to start print renderer:', error);
  }
}
void startRenderer();

const root = document.getElementById('root');
if (!root) throw new Error('The page has no element with id "root"');

createRoot(root).render(
  <AppProviders>
    <App />
  </AppProviders>,
);
