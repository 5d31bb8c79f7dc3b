import { printTest, refreshPrinters, showPrinterFallback, syncPrinters, syncResultText } from './printer-actions';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SyncResult } from '../../lib/native-types';
import { recordToasts } from '../../test-support';

afterEach(() => {
  vi.restoreAllMocks();
});

describe('syncResultText', () => {
  it.each([
    [{ success: true, synced: 3, failed: 0 }, 'Sync complete: Synced 3'],
    [{ success: false, synced: 0, failed: 2 }, 'Sync complete: Failed 2'],
    [{ success: false, synced: 1, failed: 2 }, 'Sync complete: Synced 1, Failed 2'],
    [{ success: true, synced: 0, failed: 0 }, 'No printers to sync'],
    [{ success: false, synced: 0, failed: 2, rateLimited: true, retryAfter: 30 }, 'Rate limited — try again later'],
    [{ success: true, synced: 3, failed: 0, rateLimited: false }, 'Sync complete: Synced 3'],
  ] as [SyncResult, string][])('%j reads %j', (result, text) => {
    expect(syncResultText(result)).toBe(text);
  });
});

describe('syncPrinters', () => {
  it.each([
    { result: { success: true, synced: 2, failed: 0 }, rateLimited: false, text: 'Sync complete: Synced 2' },
    { result: { success: false, synced: 0, failed: 0, rateLimited: true }, rateLimited: true, text: 'Rate limited — try again later' },
  ])('turns the loading toast into "$text" and marks rate limiting $rateLimited', async ({ result, rateLimited, text }) => {
    const toasts = recordToasts();
    const marks: boolean[] = [];
    await syncPrinters({ syncPrinters: async () => result }, (mark) => marks.push(mark), toasts);
    expect(toasts.shown).toEqual([
      { kind: 'loading', message: 'Syncing printers...' },
      { kind: 'success', message: text, options: { id: 'toast-1' } },
    ]);
    expect(marks).toEqual([rateLimited]);
  });

  it('a failure clears the mark, logs and shows the error toast', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const toasts = recordToasts();
    const marks: boolean[] = [];
    const failure = new Error('No organization selected');
    await syncPrinters({ syncPrinters: () => Promise.reject(failure) }, (mark) => marks.push(mark), toasts);
    expect(toasts.shown.at(-1)).toEqual({ kind: 'error', message: 'Failed to sync printers', options: { id: 'toast-1' } });
    expect(marks).toEqual([false]);
    expect(log).toHaveBeenCalledWith('Failed to sync printers:', failure);
  });
});

describe('refreshPrinters', () => {
  it.each([
    { count: 0, text: 'Found 0 printers' },
    { count: 1, text: 'Found 1 printer' },
    { count: 2, text: 'Found 2 printers' },
  ])('reports "$text" from the first answer and has the list reload', async ({ count, text }) => {
    const toasts = recordToasts();
    const reload = vi.fn(async () => {});
    const printers = Array.from({ length: count }, (_, index) => ({ name: `P${index}` }));
    await refreshPrinters({ getPrinters: async () => printers }, reload, toasts);
    expect(reload).toHaveBeenCalledTimes(1);
    expect(toasts.shown).toEqual([
      { kind: 'loading', message: 'Refreshing printers...' },
      { kind: 'success', message: text, options: { id: 'toast-1' } },
    ]);
  });

  it('a failure logs, shows the error toast and does not reload', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const toasts = recordToasts();
    const reload = vi.fn(async () => {});
    await refreshPrinters({ getPrinters: () => Promise.reject(new Error('spooler down')) }, reload, toasts);
    expect(toasts.shown.at(-1)).toEqual({ kind: 'error', message: 'Failed to refresh printers', options: { id: 'toast-1' } });
    expect(reload).not.toHaveBeenCalled();
    expect(log).toHaveBeenCalledWith('Failed to refresh printers:', new Error('spooler down'));
  });
});

describe('printTest', () => {
  it.each(['receipt', 'ticket'] as const)('sends a fresh %s payload and reports it', async (type) => {
    const toasts = recordToasts();
    const printTestPage = vi.fn(async (_args: { data: { type: string; payload: unknown } }) => null);
    await printTest(type, { printTestPage }, toasts);
    const sent = printTestPage.mock.calls[0]?.[0];
    expect(sent?.data.type).toBe(type);
    expect(sent?.data.payload).toMatchObject({ organizationId: 'test', orderInfo: { orderNumber: 'TEST-001' } });
    expect(toasts.shown.map(({ kind, message }) => [kind, message])).toEqual([
      ['loading', `Printing ${type}...`],
      ['success', `Test ${type} sent to printer`],
    ]);
  });

  it('a failure shows "Failed to print ticket" and logs it', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const toasts = recordToasts();
    await printTest('ticket', { printTestPage: () => Promise.reject(new Error('No default printer')) }, toasts);
    expect(toasts.shown.at(-1)).toMatchObject({ kind: 'error', message: 'Failed to print ticket' });
    expect(log).toHaveBeenCalledWith('Print test ticket failed:', new Error('No default printer'));
  });
});

describe('showPrinterFallback', () => {
  it('names the requested printer first, stays 8 s, and its action syncs', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const toasts = recordToasts();
    const sync = vi.fn(() => Promise.reject(new Error('Not authenticated')));
    showPrinterFallback('Bar 1', 'Default Printer', { syncPrinters: sync }, toasts);
    const [shown] = toasts.shown;
    expect(shown).toMatchObject({
      kind: 'warning',
      message: 'Printer "Bar 1" not found, using "Default Printer" instead',
      options: { duration: 8_000, action: { label: 'Sync Printers' } },
    });
    shown?.options?.action?.onClick();
    expect(sync).toHaveBeenCalledTimes(1);
    await vi.waitFor(() => expect(log).toHaveBeenCalledWith('Failed to sync printers:', new Error('Not authenticated')));
  });
});
