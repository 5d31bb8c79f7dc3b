import type { RpcRequest } from '../../lib/rpc';
import { Store } from '../../lib/store';
import type { Toasts } from '../../lib/toasts';

export interface AutoStartState {
  /** The setting as shown; null until the agent has told it. */
  enabled: boolean | null;
  /** A change is on its way to the agent; the switch takes no press meanwhile. */
  changing: boolean;
}

/** The launch-on-startup switch: shows a press at once and takes it back when the agent refuses. */
export class AutoStartController {
  readonly store = new Store<AutoStartState>({ enabled: null, changing: false });
  readonly #rpc: Pick<RpcRequest, 'getAutoStartEnabled' | 'setAutoStart'>;
  readonly #toasts: Toasts;

  constructor(rpc: Pick<RpcRequest, 'getAutoStartEnabled' | 'setAutoStart'>, toasts: Toasts) {
    this.#rpc = rpc;
    this.#toasts = toasts;
  }

  async load(): Promise<void> {
    try {
      const enabled = await this.#rpc.getAutoStartEnabled();
      this.store.update((state) => ({ ...state, enabled }));
    } catch (error) {
      console.error('Failed to get auto-start setting:', error);
    }
  }

  readonly toggle = async (): Promise<void> => {
    const { enabled: before, changing } = this.store.get();
    if (changing || before === null) return;
    const enabled = !before;
    this.store.set({ enabled, changing: true });
    try {
      await this.#rpc.setAutoStart({ enabled });
      this.store.set({ enabled, changing: false });
      this.#toasts.success(enabled ? 'Launch on startup enabled' : 'Launch on startup disabled');
    } catch (error) {
      this.store.set({ enabled: before, changing: false });
      console.error('Failed to set auto-start:', error);
      this.#toasts.error('Failed to update startup setting');
    }
  };
}
