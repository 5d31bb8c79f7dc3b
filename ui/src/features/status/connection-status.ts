/** The realtime link's state as the agent reports it. */
export type ConnectionStatus = 'disconnected' | 'connecting' | 'connected' | 'error';

const knownStatuses: readonly ConnectionStatus[] = ['disconnected', 'connecting', 'connected', 'error'];

/**
 * Reads the status out of a `get_connection_status` answer or a `connectionStatusChanged` payload
 * (both are {"status": ...}); anything else yields null.
 */
export function parseConnectionStatus(payload: unknown): ConnectionStatus | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const status: unknown = (payload as { status?: unknown }).status;
  return knownStatuses.find((known) => known === status) ?? null;
}

const labels: Record<ConnectionStatus, string> = {
  disconnected: 'Disconnected',
  connecting: 'Connecting…',
  connected: 'Connected',
  error: 'Connection error',
};

/** The words shown for a status. */
export function connectionStatusLabel(status: ConnectionStatus): string {
  return labels[status];
}
