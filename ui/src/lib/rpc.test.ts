import { rpc, toCommandName, type MethodName, type NativeCommands, type RpcRequest } from './rpc';
import { afterEach, describe, expect, expectTypeOf, it, vi } from 'vitest';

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

describe('the known commands', () => {
  // Complete by its type: each command of the map with the method name the proxy gives it.
  const methods: { [Command in keyof NativeCommands]: MethodName<Command> } = {
    get_session: 'getSession',
    request_device_code: 'requestDeviceCode',
    open_external_url: 'openExternalUrl',
    poll_device_auth_status: 'pollDeviceAuthStatus',
    sign_out: 'signOut',
    get_selected_organization: 'getSelectedOrganization',
    get_organizations: 'getOrganizations',
    set_selected_organization: 'setSelectedOrganization',
    clear_selected_organization: 'clearSelectedOrganization',
    get_printers: 'getPrinters',
    get_connection_status: 'getConnectionStatus',
    reconnect_realtime: 'reconnectRealtime',
    sync_printers: 'syncPrinters',
    print_test_page: 'printTestPage',
    get_auto_start_enabled: 'getAutoStartEnabled',
    set_auto_start: 'setAutoStart',
  };

  it.each(Object.entries(methods))('%j is called as the method %j, which names it back', (command, method) => {
    expect(toCommandName(method)).toBe(command);
  });

  // Checked by the type check, not at run time.
  it('give the proxy no method for a misspelt command, and each method its own argument and result', () => {
    expectTypeOf<RpcRequest>().toHaveProperty('getSession');
    expectTypeOf<RpcRequest>().not.toHaveProperty('getSesion');
    expectTypeOf<RpcRequest>().not.toHaveProperty('get_session');
    expectTypeOf(rpc.request.getSession).parameters.toEqualTypeOf<[]>();
    expectTypeOf(rpc.request.setAutoStart).parameters.toEqualTypeOf<[args: { enabled: boolean }]>();
    expectTypeOf(rpc.request.getOrganizations).returns.resolves.toEqualTypeOf<NativeCommands['get_organizations']['result']>();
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
    // A name outside the typed map is reached only past the type, as page code cannot.
    const untyped = rpc.request as unknown as Record<string, ((args: object) => Promise<unknown>) | undefined>;
    await rpc.request.setSelectedOrganization({ organizationId: 'org-7' });
    await untyped['someFutureCommand']?.({ flag: true });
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
