import { createEventSubscription } from './events';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A stand-in for the shell's bridge: listen keeps the handlers so that the test can emit events,
// and can be made to refuse.
function installBridge() {
  const handlers = new Map<string, ((payload: unknown) => void)[]>();
  let refusals = 0;
  const listen = vi.fn(async (event: string, handler: (payload: unknown) => void) => {
    if (refusals > 0) {
      refusals--;
      throw 'event not allowed';
    }
    handlers.set(event, [...(handlers.get(event) ?? []), handler]);
    return async () => {};
  });
  vi.stubGlobal('window', { __TAVREL__: { invoke: vi.fn(), listen } });
  return {
    listen,
    refuseNext: (count: number) => {
      refusals = count;
    },
    emit: (event: string, payload: unknown) => {
      for (const handler of handlers.get(event) ?? []) handler(payload);
    },
  };
}

/** Lets the listen promises settle. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

let bridge: ReturnType<typeof installBridge>;
beforeEach(() => {
  bridge = installBridge();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('createEventSubscription', () => {
  it.each([
    { order: 'sorted keys', payload: { fallbackName: 'Default Printer', requestedName: 'Bar 1' } },
    { order: 'declared keys', payload: { requestedName: 'Bar 1', fallbackName: 'Default Printer' } },
    { order: 'extra members', payload: { jobId: 'j1', fallbackName: 'Default Printer', extra: 1, requestedName: 'Bar 1' } },
  ])('hands the named fields over in their order ($order)', async ({ payload }) => {
    const subscribe = createEventSubscription<[string, string]>('printerFallback', ['requestedName', 'fallbackName']);
    const seen: [string, string][] = [];
    subscribe((requested, fallback) => seen.push([requested, fallback]));
    await settle();
    bridge.emit('printerFallback', payload);
    expect(seen).toEqual([['Bar 1', 'Default Printer']]);
  });

  it('makes one native listener for all subscribers and calls every current subscriber', async () => {
    const subscribe = createEventSubscription<[string]>('connectionStatusChanged', ['status']);
    const first: string[] = [];
    const second: string[] = [];
    const stopFirst = subscribe((status) => first.push(status));
    subscribe((status) => second.push(status));
    await settle();
    bridge.emit('connectionStatusChanged', { status: 'connecting' });
    stopFirst();
    bridge.emit('connectionStatusChanged', { status: 'connected' });
    // The listener stays after the last subscriber leaves; a new subscriber joins it.
    subscribe(() => {});
    await settle();

    expect(bridge.listen).toHaveBeenCalledTimes(1);
    expect(first).toEqual(['connecting']);
    expect(second).toEqual(['connecting', 'connected']);
  });

  it('gives a missing member as undefined and a null one as null', async () => {
    const subscribe = createEventSubscription<[unknown]>('sessionChanged', ['user']);
    const seen: unknown[] = [];
    subscribe((user) => seen.push(user));
    await settle();
    bridge.emit('sessionChanged', { user: null });
    bridge.emit('sessionChanged', {});
    expect(seen).toEqual([null, undefined]);
  });

  it('logs a refused listener and tries again with the next subscription', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.refuseNext(1);
    const subscribe = createEventSubscription<[string]>('connectionStatusChanged', ['status']);
    const early: string[] = [];
    subscribe((status) => early.push(status));
    await settle();
    expect(log.mock.calls).toEqual([['Failed to listen for connectionStatusChanged:', 'event not allowed']]);

    const late: string[] = [];
    subscribe((status) => late.push(status));
    await settle();
    bridge.emit('connectionStatusChanged', { status: 'error' });

    expect(bridge.listen).toHaveBeenCalledTimes(2);
    // The first subscriber stayed on the list, so the retried listener reaches it too.
    expect(early).toEqual(['error']);
    expect(late).toEqual(['error']);
  });
});
