import { rpc, toCommandName } from './rpc';
import { afterEach, describe, expect, it, vi } from 'vitest';

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('toCommandName', () => {
  it.each([
    ['getSession', 'get_session'],
    ['pollDeviceAuthStatus', 'poll_device_auth_status'],
    ['openExternalUrl', 'open_external_url'],
    ['getAutoStartEnabled', 'get_auto_start_enabled'],
    ['sync', 'sync'],
    ['already_snake', 'already_snake'],
    ['HTTPProxy', '_h_t_t_p_proxy'],
    ['get2Things', 'get2_things'],
    ['getÉtat', 'get\u00c9tat'],
    ['', ''],
  ])('%j becomes %j', (method, command) => {
    expect(toCommandName(method)).toBe(command);
  });
});

describe('rpc.request', () => {
  function installBridge(invoke: (command: string, args?: object) => Promise<unknown>) {
    const bridge = { invoke: vi.fn(invoke), listen: vi.fn() };
    vi.stubGlobal('window', { __TAVREL__: bridge });
    return bridge;
  }

  it('sends the command named after the method, with an empty object when called without arguments', async () => {
    const bridge = installBridge(async () => ({ id: 'u1', name: 'Dara', email: 'dara@example.test' }));
    await expect(rpc.request.getSession()).resolves.toEqual({ id: 'u1', name: 'Dara', email: 'dara@example.test' });
    expect(bridge.invoke.mock.calls).toEqual([['get_session', {}]]);
  });

  it('passes the argument object unchanged, for any method name', async () => {
    const bridge = installBridge(async () => null);
    await rpc.request.setSelectedOrganization({ organizationId: 'org-7' });
    await rpc.request['someFutureCommand']?.({ flag: true });
    expect(bridge.invoke.mock.calls).toEqual([
      ['set_selected_organization', { organizationId: 'org-7' }],
      ['some_future_command', { flag: true }],
    ]);
  });

  it('turns a rejection text into an Error carrying that text', async () => {
    installBridge(() => Promise.reject('No organization selected'));
    const failure = await rpc.request.syncPrinters().catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe('No organization selected');
  });

  it('passes an Error rejection through as the same object', async () => {
    const original = new TypeError('bridge closed');
    installBridge(() => Promise.reject(original));
    await expect(rpc.request.getPrinters()).rejects.toBe(original);
  });
});
