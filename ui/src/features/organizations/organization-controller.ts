// The selected organization and the list to choose from. Every load has an AbortController of its
// own, aborted by the next load; when the sign-in state changes while queries are out, their
// answers belong to a user who is gone and are dropped.

import { errorMessage } from '../../lib/error-message';
import type { OrganizationInfo } from '../../lib/native-types';
import type { RpcRequest } from '../../lib/rpc';
import type { SignIn } from '../../lib/sign-in';
import { Store } from '../../lib/store';

export type OrganizationStatus = { type: 'loading' } | { type: 'ready' } | { type: 'error'; message: string };

export interface OrganizationState {
  organization: OrganizationInfo | null;
  organizations: OrganizationInfo[];
  status: OrganizationStatus;
}

export type OrganizationRpc = Pick<
  RpcRequest,
  'getSelectedOrganization' | 'getOrganizations' | 'setSelectedOrganization' | 'clearSelectedOrganization'
>;

const READY: OrganizationStatus = { type: 'ready' };

export class OrganizationController {
  readonly store = new Store<OrganizationState>({ organization: null, organizations: [], status: { type: 'loading' } });
  readonly #rpc: OrganizationRpc;
  #signIn: SignIn = 'signed-out';
  /** The current load; a selection or a clearing made under it counts only while it does. */
  #load = new AbortController();

  constructor(rpc: OrganizationRpc) {
    this.#rpc = rpc;
  }

  /** Loads afresh for the sign-in state `signIn`. */
  follow(signIn: SignIn): Promise<void> {
    this.#signIn = signIn;
    return this.refresh();
  }

  readonly refresh = async (): Promise<void> => {
    this.#load.abort();
    this.#load = new AbortController();
    const { signal } = this.#load;
    if (this.#signIn !== 'signed-in') {
      this.store.set({ organization: null, organizations: [], status: READY });
      return;
    }
    this.#setStatus({ type: 'loading' });
    try {
      const [selected, organizations] = await Promise.all([
        this.#rpc.getSelectedOrganization(),
        this.#rpc.getOrganizations(),
      ]);
      if (!signal.aborted) this.store.set({ organization: selected ?? null, organizations, status: READY });
    } catch (error) {
      if (!signal.aborted) this.#setStatus({ type: 'error', message: errorMessage(error, 'Failed to load organizations') });
    }
  };

  readonly selectOrganization = async (organizationId: string): Promise<void> => {
    const { signal } = this.#load;
    this.#setStatus({ type: 'loading' });
    try {
      const organization = await this.#rpc.setSelectedOrganization({ organizationId });
      if (!signal.aborted) this.store.update((state) => ({ ...state, organization, status: READY }));
    } catch (error) {
      if (!signal.aborted) this.#setStatus({ type: 'error', message: errorMessage(error, 'Failed to select organization') });
    }
  };

  readonly clearSelection = async (): Promise<void> => {
    const { signal } = this.#load;
    try {
      await this.#rpc.clearSelectedOrganization();
      if (!signal.aborted) this.store.update((state) => ({ ...state, organization: null, status: READY }));
    } catch (error) {
      if (!signal.aborted) {
        this.#setStatus({ type: 'error', message: errorMessage(error, 'Failed to clear organization selection') });
      }
    }
  };

  #setStatus(status: OrganizationStatus): void {
    this.store.update((state) => ({ ...state, status }));
  }
}
