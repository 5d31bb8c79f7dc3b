import { createRoot } from 'react-dom/client';
import { App } from './app';
import { AppToaster } from './components/ui/app-toaster';
import { AuthProvider } from './features/auth/auth-provider';
import { ConnectionStatusProvider } from './features/connection/connection-status-provider';
import { OrganizationProvider } from './features/organizations/organization-provider';
import { PrinterFallbackNotifier } from './features/printers/printer-fallback-notifier';
import { PrinterProvider } from './features/printers/printer-provider';
import { startPrintRenderer } from './print/renderer';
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
  <AuthProvider>
    <OrganizationProvider>
      <PrinterProvider>
        <ConnectionStatusProvider>
          <App />
          <PrinterFallbackNotifier />
          <AppToaster />
        </ConnectionStatusProvider>
      </PrinterProvider>
    </OrganizationProvider>
  </AuthProvider>,
);
