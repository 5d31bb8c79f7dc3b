// The shapes of what the native commands answer and what its events carry, as far as the page
// reads them.

/** The signed-in user. */
export interface UserInfo {
  id: string;
  name: string;
  email: string;
}

export interface OrganizationInfo {
  id: string;
  name: string;
  slug: string;
}

/** The answer of `request_device_code`. */
export interface DeviceCodeResponse {
  userCode: string;
  verificationUri: string;
  verificationUriComplete?: string;
  verificationUriWithRedirect: string;
  deviceCode: string;
  /** Seconds between two polls. */
  interval: number;
}

/** The answer of one `poll_device_auth_status`. */
export type DeviceAuthStatus =
  | { status: 'pending' }
  | { status: 'slow_down' }
  | { status: 'denied' }
  | { status: 'expired' }
  | { status: 'authorized'; user: UserInfo }
  | { status: 'error'; error: string };

/** The answer of `sync_printers`; the optional members are left out when unset. */
export interface SyncResult {
  success: boolean;
  synced: number;
  failed: number;
  rateLimited?: boolean;
  retryAfter?: number;
}

/** One local printer as `get_printers` lists it; the page reads its name and its state. */
export interface PrinterRecord {
  name: string;
  /** "idle", "offline", "paused", "printing" or "unknown". */
  state?: unknown;
  [field: string]: unknown;
}

export type ConnectionStatus = 'connected' | 'connecting' | 'disconnected' | 'error';

const connectionStatuses: readonly ConnectionStatus[] = ['connected', 'connecting', 'disconnected', 'error'];

export function isConnectionStatus(value: unknown): value is ConnectionStatus {
  return connectionStatuses.some((status) => status === value);
}
