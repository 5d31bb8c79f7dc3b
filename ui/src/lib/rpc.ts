// The command proxy. Every method of `rpc.request` is a native command whose name is the method's
// name in snake case, so the page calls `rpc.request.getSession()` and the agent runs
// `get_session`. The known commands are one typed map (`NativeCommands`), from which the proxy's
// methods are derived: a command missing from it, or misspelt, does not compile.

import { invoke } from './bridge';
import type {
  ConnectionStatus,
  DeviceAuthStatus,
  DeviceCodeResponse,
  OrganizationInfo,
  PrinterRecord,
  SyncResult,
  UserInfo,
} from './native-types';

/** The command name of a method: every ASCII capital becomes "_" and its lower-case letter. */
export function toCommandName(method: string): string {
  return method.replace(/[A-Z]/g, (capital) => `_${capital.toLowerCase()}`);
}

/**
 * The native commands the page calls, by their name on the native side: what each one takes
 * (`args`, left out for a command that takes none) and what it answers (`result`).
 */
export interface NativeCommands {
  get_session: { result: UserInfo | null };
  request_device_code: { result: DeviceCodeResponse };
  open_external_url: { args: { url: string }; result: null };
  poll_device_auth_status: { args: { deviceCode: string }; result: DeviceAuthStatus };
  sign_out: { result: null };
  get_selected_organization: { result: OrganizationInfo | null };
  get_organizations: { result: OrganizationInfo[] };
  set_selected_organization: { args: { organizationId: string }; result: OrganizationInfo };
  clear_selected_organization: { result: null };
  get_printers: { result: PrinterRecord[] };
  get_connection_status: { result: { status: ConnectionStatus } };
  reconnect_realtime: { result: null };
  sync_printers: { result: SyncResult };
  print_test_page: { args: { data: { type: string; payload: unknown } }; result: null };
  get_auto_start_enabled: { result: boolean };
  set_auto_start: { args: { enabled: boolean }; result: null };
}

/** The method name of a command name: the inverse of `toCommandName` for lower-case snake case. */
export type MethodName<Command extends string> = Command extends `${infer Head}_${infer Tail}`
  ? `${Head}${Capitalize<MethodName<Tail>>}`
  : Command;

/** The method that runs one command. */
type CommandMethod<Command extends { result: unknown }> = Command extends { args: infer Args }
  ? (args: Args) => Promise<Command['result']>
  : () => Promise<Command['result']>;

/** The proxy: one method per known command, named in camel case. */
export type RpcRequest = {
  [Command in keyof NativeCommands as MethodName<Command>]: CommandMethod<NativeCommands[Command]>;
};

/** Native commands reject with their bare error text; page code wants an Error carrying it. */
function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === 'string' ? reason : String(reason));
}

async function callCommand(method: string, args?: object): Promise<unknown> {
  try {
    return await invoke(toCommandName(method), args ?? {});
  } catch (reason) {
    throw asError(reason);
  }
}

// Any other property name still makes a call, which the native side refuses; only the type keeps
// the page to the known commands.
const request = new Proxy({} as RpcRequest, {
  get(_target, property) {
    if (typeof property !== 'string') return undefined;
    return (args?: object) => callCommand(property, args);
  },
});

export const rpc = { request };
