// The selected organization and the list to choose from. Every load is numbered; when the
// sign-in state changes while queries are out, their answers belong to a user who is gone and are
// dropped.

import { errorMessage } from '../../lib/error-message';
import type { OrganizationInfo } from '../../lib/native-types';
import type { RpcRequest } from '../../lib/rpc';
import { Store } from '../../lib/store';
import type { AuthStatus } from '../auth/auth-controller';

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
  #authType: AuthStatus['type'] = 'idle';
  #generation = 0;

  constructor(rpc: OrganizationRpc) {
    this.#rpc = rpc;
  }

  /** Loads afresh for the sign-in state of type `authType`. */
  follow(authType: AuthStatus['type']): Promise<void> {
    this.#authType = authType;
    return this.refresh();
  }

  readonly refresh = async (): Promise<void> => {
    const generation = ++this.#generation;
    if (this.#authType !== 'authorized') {
      this.store.set({ organization: null, organizations: [], status: READY });
      return;
    }
    this.#setStatus({ type: 'loading' });
    try {
      const [selected, organizations] = await Promise.all([
        this.#rpc.getSelectedOrganization(),
        this.#rpc.getOrganizations(),
      ]);
      if (generation === this.#generation) this.store.set({ organization: selected ?? null, organizations, status: READY });
    } catch (error) {
      if (generation === this.#generation) this.#setStatus({ type: 'error', message: errorMessage(error, 'Failed to load organizations') });
    }
  };

  readonly selectOrganization = async (organizationId: string): Promise<void> => {
    const generation = this.#generation;
    this.#setStatus({ type: 'loading' });
    try {
      const organization = await this.#rpc.setSelectedOrganization({ organizationId });
      if (generation === this.#generation) this.store.update((state) => ({ ...state, organization, status: READY }));
    } catch (error) {
      if (generation === this.#generation) this.#setStatus({ type: 'error', message: errorMessage(error, 'Failed to select organization') });
    }
  };

  readonly clearSelection = async (): Promise<void> => {
    const generation = this.#generation;
    try {
      await this.#rpc.clearSelectedOrganization();
      if (generation === this.#generation) this.store.update((state) => ({ ...state, organization: null, status: READY }));
    } catch (error) {
      if (generation === this.#generation) {
        this.#setStatus({ type: 'error', message: errorMessage(error, 'Failed to clear organization selection') });
      }
    }
  };

  #setStatus(status: OrganizationStatus): void {
    this.store.update((state) => ({ ...state, status }));
  }
}
