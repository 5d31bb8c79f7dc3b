import type { PrinterRecord } from '../../lib/native-types';
import type { RpcRequest } from '../../lib/rpc';
import type { SignIn } from '../../lib/sign-in';
import { Store } from '../../lib/store';

/** The local printer list, loaded while someone is signed in and empty otherwise. */
export class PrinterController {
  readonly store = new Store<PrinterRecord[]>([]);
  readonly #rpc: Pick<RpcRequest, 'getPrinters'>;
  /** Aborted at each sign-in change: a list asked for before the last one is dropped. */
  #signInPeriod = new AbortController();

  constructor(rpc: Pick<RpcRequest, 'getPrinters'>) {
    this.#rpc = rpc;
  }

  follow(signIn: SignIn): void {
    this.#signInPeriod.abort();
    this.#signInPeriod = new AbortController();
    if (signIn === 'signed-in') void this.refresh();
    else this.store.set([]);
  }

  readonly refresh = async (): Promise<void> => {
    const { signal } = this.#signInPeriod;
    try {
      const printers = await this.#rpc.getPrinters();
      if (!signal.aborted) this.store.set(printers);
    } catch (error) {
      console.error('Failed to fetch printers:', error);
    }
  };
}
