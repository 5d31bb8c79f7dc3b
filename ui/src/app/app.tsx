import { AuthFlowScreen } from '../features/auth/auth-flow-screen';
import { useAuth } from '../features/auth/auth-provider';
import { OrganizationSelect } from '../features/organizations/organization-select';
import { useOrganization } from '../features/organizations/organization-provider';
import { ControlPanel } from './control-panel';

/** Shown while the session or the organization is being loaded; it keeps the light palette. */
function FullWindowSpinner() {
  return (
    <div className="flex min-h-svh items-center justify-center bg-background">
      <div role="status" aria-label="Loading" className="size-10 animate-spin-briefly rounded-full border-4 border-muted border-t-primary" />
    </div>
  );
}

/** The screen switch. */
export function App() {
  const { status, ready, startAuth } = useAuth();
  const organization = useOrganization();

  if (!ready || organization.status.type === 'loading') return <FullWindowSpinner />;
  if (status.type === 'authorized') return organization.organization ? <ControlPanel /> : <OrganizationSelect />;
  return <AuthFlowScreen status={status} onRetry={() => void startAuth()} />;
}
