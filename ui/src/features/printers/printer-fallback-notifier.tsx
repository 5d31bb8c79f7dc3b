import { useEffect } from 'react';
import { toast } from 'sonner';
import { onPrinterFallback } from '../../lib/events';
import { rpc } from '../../lib/rpc';
import { showPrinterFallback } from './printer-actions';

/** Shows a toast each time the agent prints a job on another printer than the one it named. */
export function PrinterFallbackNotifier() {
  useEffect(
    () => onPrinterFallback((requestedName, fallbackName) => showPrinterFallback(requestedName, fallbackName, rpc.request, toast)),
    [],
  );
  return null;
}
