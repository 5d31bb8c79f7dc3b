import type { PrinterRecord } from '../../lib/native-types';
import type { RpcRequest } from '../../lib/rpc';
import { Store } from '../../lib/store';
import type { AuthStatus } from '../auth/auth-controller';

/** The local printer list, loaded while someone is signed in and empty otherwise. */
export class PrinterController {
  readonly store = new Store<PrinterRecord[]>([]);
  readonly #rpc: Pick<RpcRequest, 'getPrinters'>;
  /** Counts sign-in changes; a list asked for before the last one is dropped. */
  #generation = 0;

  constructor(rpc: Pick<RpcRequest, 'getPrinters'>) {
    this.#rpc = rpc;
  }

  follow(authType: AuthStatus['type']): void {
    this.#generation++;
    if (authType === 'authorized') void this.refresh();
    else this.store.set([]);
  }

  readonly refresh = async (): Promise<void> => {
    const generation = this.#generation;
    try {
      const printers = await this.#rpc.getPrinters();
      if (generation === this.#generation) this.store.set(printers);
    } catch (error) {
      console.error('Failed to fetch printers:', error);
    }
  };
}
