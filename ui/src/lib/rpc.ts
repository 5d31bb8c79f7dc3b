// The command proxy. Every method of `rpc.request` is a native command whose name is the method's
// name in snake case, so the page calls `rpc.request.getSession()` and the agent runs
// `get_session`. The methods the page uses are typed; any other name still goes through and is
// refused by the native side.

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

export interface RpcRequest {
  getSession(): Promise<UserInfo | null>;
  requestDeviceCode(): Promise<DeviceCodeResponse>;
  openExternalUrl(args: { url: string }): Promise<null>;
  pollDeviceAuthStatus(args: { deviceCode: string }): Promise<DeviceAuthStatus>;
  signOut(): Promise<null>;
  getSelectedOrganization(): Promise<OrganizationInfo | null>;
  getOrganizations(): Promise<OrganizationInfo[]>;
  setSelectedOrganization(args: { organizationId: string }): Promise<OrganizationInfo>;
  clearSelectedOrganization(): Promise<null>;
  getPrinters(): Promise<PrinterRecord[]>;
  getConnectionStatus(): Promise<{ status: ConnectionStatus }>;
  reconnectRealtime(): Promise<null>;
  syncPrinters(): Promise<SyncResult>;
  printTestPage(args: { data: { type: string; payload: unknown } }): Promise<null>;
  getAutoStartEnabled(): Promise<boolean>;
  setAutoStart(args: { enabled: boolean }): Promise<null>;
}

type AnyCommand = (args?: object) => Promise<unknown>;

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

const request = new Proxy({} as RpcRequest & Record<string, AnyCommand>, {
  get(_target, property) {
    if (typeof property !== 'string') return undefined;
    return (args?: object) => callCommand(property, args);
  },
});

export const rpc = { request };
