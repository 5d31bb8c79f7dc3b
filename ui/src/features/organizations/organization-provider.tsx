import { useLayoutEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import type { OrganizationInfo } from '../../lib/native-types';
import { createRequiredContext } from '../../lib/required-context';
import { rpc } from '../../lib/rpc';
import type { SignIn } from '../../lib/sign-in';
import { OrganizationController, type OrganizationStatus } from './organization-controller';

export interface OrganizationContextValue {
  organization: OrganizationInfo | null;
  organizations: OrganizationInfo[];
  status: OrganizationStatus;
  selectOrganization: (organizationId: string) => Promise<void>;
  clearSelection: () => Promise<void>;
  refresh: () => Promise<void>;
}

const [OrganizationContext, useOrganization] = createRequiredContext<OrganizationContextValue>(
  'useOrganization must be used within an OrganizationProvider',
);
export { useOrganization };

export function OrganizationProvider({ signIn, children }: { signIn: SignIn; children: ReactNode }) {
  const [controller] = useState(() => new OrganizationController(rpc.request));
  // A layout effect, so that the loading state is in place before the page paints the new
  // sign-in state; otherwise the picker would flash its empty notice right after sign-in.
  useLayoutEffect(() => {
    void controller.follow(signIn);
  }, [controller, signIn]);

  const state = useSyncExternalStore(controller.store.subscribe, controller.store.get);
  const value = useMemo(
    () => ({
      ...state,
      selectOrganization: controller.selectOrganization,
      clearSelection: controller.clearSelection,
      refresh: controller.refresh,
    }),
    [state, controller],
  );
  return <OrganizationContext value={value}>{children}</OrganizationContext>;
}
