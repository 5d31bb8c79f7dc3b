import { afterEach, describe, expect, it, vi } from 'vitest';
import { BridgeUnavailableError, invoke, listen, type NativeBridge } from './bridge';

// A stand-in for what the shell injects: records every call and lets the test emit events.
function installBridge(overrides: Partial<NativeBridge> = {}) {
  const handlers = new Map<string, (payload: unknown) => void>();
  const unlisten = vi.fn(async () => {});
  const bridge: NativeBridge = {
    invoke: vi.fn(async () => 'answer'),
    listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
      handlers.set(event, handler);
      return unlisten;
    }),
    ...overrides,
  };
  vi.stubGlobal('window', { __TAVREL__: bridge });
  const emit = (event: string, payload: unknown) => {
    const handler = handlers.get(event);
    if (!handler) throw new Error(`no handler registered for ${event}; registered: ${[...handlers.keys()].join(', ')}`);
    handler(payload);
  };
  return { bridge, emit, unlisten };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('invoke', () => {
  it.each([
    { command: 'core:app|version', args: undefined, sent: {} },
    { command: 'get_connection_status', args: {}, sent: {} },
    { command: 'open_external_url', args: { url: 'https://example.test/a?b=1' }, sent: { url: 'https://example.test/a?b=1' } },
  ])('passes $command and its arguments through unchanged', async ({ command, args, sent }) => {
    const { bridge } = installBridge();
    await expect(args === undefined ? invoke(command) : invoke(command, args)).resolves.toBe('answer');
    expect(bridge.invoke).toHaveBeenCalledTimes(1);
    expect(bridge.invoke).toHaveBeenCalledWith(command, sent);
  });

  it('resolves to the native result as it came', async () => {
    const result = { status: 'connected', extra: [1, 2] };
    installBridge({ invoke: async () => result });
    await expect(invoke<typeof result>('get_connection_status')).resolves.toBe(result);
  });

  it('rejects with the native error text unchanged', async () => {
    installBridge({ invoke: async () => Promise.reject('Printer not found: Front Desk') });
    await expect(invoke('print_test_page')).rejects.toBe('Printer not found: Front Desk');
  });

  it('turns a synchronous throw of the native side into a rejection', async () => {
    installBridge({
      invoke: () => {
        throw 'bridge closed';
      },
    });
    await expect(invoke('get_session')).rejects.toBe('bridge closed');
  });
});

describe('listen', () => {
  it('registers the event and hands every payload to the handler', async () => {
    const { bridge, emit } = installBridge();
    const seen: unknown[] = [];
    await listen<{ status: string }>('connectionStatusChanged', (payload) => seen.push(payload));

    expect(bridge.listen).toHaveBeenCalledWith('connectionStatusChanged', expect.any(Function));
    emit('connectionStatusChanged', { status: 'connecting' });
    emit('connectionStatusChanged', { status: 'connected' });
    expect(seen).toEqual([{ status: 'connecting' }, { status: 'connected' }]);
  });

  it('resolves to the native unlisten function', async () => {
    const { unlisten } = installBridge();
    const stop = await listen('sessionChanged', () => {});
    await stop();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it('rejects when the native side refuses the subscription', async () => {
    installBridge({ listen: async () => Promise.reject('event name not allowed') });
    await expect(listen('bad event', () => {})).rejects.toBe('event name not allowed');
  });
});

describe('without the native bridge', () => {
  it.each([
    { what: 'no window at all', window: undefined },
    { what: 'a window without __TAVREL__', window: {} },
  ])('invoke and listen reject with a clear error ($what)', async ({ window }) => {
    vi.stubGlobal('window', window);
    await expect(invoke('get_session')).rejects.toThrow(BridgeUnavailableError);
    await expect(invoke('get_session')).rejects.toThrow(/get_session.*native bridge is not available/);
    await expect(listen('sessionChanged', () => {})).rejects.toThrow(/sessionChanged.*native bridge is not available/);
  });
});
