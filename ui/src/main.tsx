import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { StatusCard } from './features/status/status-card';
import './styles.css';

const root = document.getElementById('root');
if (!root) throw new Error('The page has no element with id "root"');

createRoot(root).render(
  <StrictMode>
    <StatusCard />
  </StrictMode>,
);
