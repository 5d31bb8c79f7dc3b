import type { Subscribe } from '../../lib/events';
import { isConnectionStatus, type ConnectionStatus } from '../../lib/native-types';
import type { RpcRequest } from '../../lib/rpc';
import { Store } from '../../lib/store';

export interface ConnectionStatusDependencies {
  rpc: Pick<RpcRequest, 'getConnectionStatus' | 'reconnectRealtime'>;
  onConnectionStatusChanged: Subscribe<[status: ConnectionStatus]>;
}

/**
 * The realtime link's status. An event is always newer than the start-up answer, so once one has
 * arrived that answer is ignored.
 */
export class ConnectionStatusController {
  readonly store = new Store<ConnectionStatus>('disconnected');
  readonly #deps: ConnectionStatusDependencies;
  #heardEvent = false;
  #unsubscribe: (() => void) | undefined;

  constructor(deps: ConnectionStatusDependencies) {
    this.#deps = deps;
  }

  start(): void {
    this.#unsubscribe?.();
    this.#unsubscribe = this.#deps.onConnectionStatusChanged((status) => {
      if (!isConnectionStatus(status)) return;
      this.#heardEvent = true;
      this.store.set(status);
    });
    this.#deps.rpc.getConnectionStatus().then(
      (answer) => {
        if (!this.#heardEvent && isConnectionStatus(answer?.status)) this.store.set(answer.status);
      },
      (error: unknown) => console.error('Failed to get connection status:', error),
    );
  }

  stop(): void {
    this.#unsubscribe?.();
    this.#unsubscribe = undefined;
  }

  readonly reconnect = async (): Promise<void> => {
    try {
      await this.#deps.rpc.reconnectRealtime();
    } catch (error) {
      console.error('Failed to reconnect realtime:', error);
    }
  };
}
