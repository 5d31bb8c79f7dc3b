// What the control panel's printer buttons and the fallback notice do, written against the
// command proxy and the toast facility so that the texts can be checked without a page.

import type { SyncResult } from '../../lib/native-types';
import type { RpcRequest } from '../../lib/rpc';
import type { Toasts } from '../../lib/toasts';
import { testPayload, type TestPrintType } from '../../lib/test-payloads';

/** The sync answer's toast, and the mark beside the printer heading, while the service limits syncs. */
export const RATE_LIMITED_TEXT = 'Rate limited — try again later';

/** "1 printer", "0 printers", "2 printers". */
export function printerCount(count: number): string {
  return `${count} printer${count === 1 ? '' : 's'}`;
}

/** The toast that reports a sync answer. */
export function syncResultText(result: SyncResult): string {
  if (result.rateLimited === true) return RATE_LIMITED_TEXT;
  const parts = [result.synced > 0 ? `Synced ${result.synced}` : null, result.failed > 0 ? `Failed ${result.failed}` : null];
  const done = parts.filter((part) => part !== null);
  return done.length > 0 ? `Sync complete: ${done.join(', ')}` : 'No printers to sync';
}

/**
 * Refresh: counts the printers the agent lists now, has the printer list reload itself, and
 * reports the count.
 */
export async function refreshPrinters(
  rpc: Pick<RpcRequest, 'getPrinters'>,
  reloadPrinterList: () => Promise<void>,
  toasts: Toasts,
): Promise<void> {
  const id = toasts.loading('Refreshing printers...');
  try {
    const printers = await rpc.getPrinters();
    void reloadPrinterList();
    toasts.success(`Found ${printerCount(printers.length)}`, { id });
  } catch (error) {
    console.error('Failed to refresh printers:', error);
    toasts.error('Failed to refresh printers', { id });
  }
}

/** Sync Printers: sends the printer list to the service and reports the outcome. */
export async function syncPrinters(
  rpc: Pick<RpcRequest, 'syncPrinters'>,
  setRateLimited: (rateLimited: boolean) => void,
  toasts: Toasts,
): Promise<void> {
  const id = toasts.loading('Syncing printers...');
  try {
    const result = await rpc.syncPrinters();
    setRateLimited(result.rateLimited === true);
    toasts.success(syncResultText(result), { id });
  } catch (error) {
    setRateLimited(false);
    console.error('Failed to sync printers:', error);
    toasts.error('Failed to sync printers', { id });
  }
}

/** One print test on the default printer, with a fresh payload of its type. */
export async function printTest(type: TestPrintType, rpc: Pick<RpcRequest, 'printTestPage'>, toasts: Toasts): Promise<void> {
  const id = toasts.loading(`Printing ${type}...`);
  try {
    await rpc.printTestPage({ data: { type, payload: testPayload(type) } });
    toasts.success(`Test ${type} sent to printer`, { id });
  } catch (error) {
    console.error(`Print test ${type} failed:`, error);
    toasts.error(`Failed to print ${type}`, { id });
  }
}

/** The notice for a job that went to another printer than the one it named. */
export function showPrinterFallback(
  requestedName: string,
  fallbackName: string,
  rpc: Pick<RpcRequest, 'syncPrinters'>,
  toasts: Toasts,
): void {
  toasts.warning(`Printer "${requestedName}" not found, using "${fallbackName}" instead`, {
    duration: 8_000,
    action: {
      label: 'Sync Printers',
      onClick: () => {
        rpc.syncPrinters().catch((error: unknown) => console.error('Failed to sync printers:', error));
      },
    },
  });
}
