import logoUrl from '../assets/logo.png';
import { Button } from '../components/ui/button';
import { useAuth } from '../features/auth/auth-provider';
import { ConnectionIndicator } from '../features/connection/connection-indicator';
import { useOrganization } from '../features/organizations/organization-provider';
import { initial } from '../lib/initial';
import { mergeClassNames } from '../lib/merge-class-names';

function Divider({ className }: { className?: string }) {
  return <span className={mergeClassNames('h-4 w-px shrink-0 bg-border', className)} aria-hidden="true" />;
}

/**
 * A 24 px mark with the upper-cased first character of a name, and the name beside it. The name
 * takes what room the bar has left and is cut with an ellipsis only when that is not enough.
 */
function NameWithInitial({ name, shape }: { name: string; shape: 'square' | 'circle' }) {
  return (
    <>
      <span
        className={mergeClassNames(
          'flex size-6 shrink-0 items-center justify-center bg-muted text-[0.7rem] font-semibold',
          shape === 'circle' ? 'rounded-full' : 'rounded-md',
        )}
      >
        {initial(name)}
      </span>
      <span className="min-w-0 truncate text-sm">{name}</span>
    </>
  );
}

/** The bar at the top of the control panel. */
export function AppHeader() {
  const { status, signOut } = useAuth();
  const { organization, clearSelection } = useOrganization();
  const user = status.type === 'authorized' ? status.user : null;

  return (
    <header className="fixed inset-x-0 top-0 z-10 h-14 border-b bg-background/80 backdrop-blur">
      <div className="mx-auto flex h-full max-w-4xl items-center gap-3 px-4">
        <img src={logoUrl} alt="Tavrel" className="size-7 shrink-0 rounded-md" />
        <span className="shrink-0 text-sm font-semibold whitespace-nowrap">Tavrel Printers</span>
        <Divider className="hidden sm:block" />
        <ConnectionIndicator />

        {/* Only the names give way when the bar is short of room: every other part keeps its width. */}
        <div className="ml-auto flex min-w-0 items-center gap-3">
          <div className="hidden min-w-0 items-center gap-3 sm:flex" data-testid="account-block">
            {organization && (
              <>
                <div className="flex min-w-0 items-center gap-2">
                  <NameWithInitial name={organization.name} shape="square" />
                  <button
                    type="button"
                    onClick={() => void clearSelection()}
                    className="shrink-0 cursor-pointer text-xs whitespace-nowrap text-muted-foreground underline-offset-4 hover:text-foreground hover:underline"
                  >
                    Change
                  </button>
                </div>
                <Divider />
              </>
            )}
            {user && (
              <div className="flex min-w-0 items-center gap-2">
                <NameWithInitial name={user.name} shape="circle" />
              </div>
            )}
            <Divider />
          </div>
          <Button variant="ghost" size="sm" onClick={() => void signOut()}>
            Sign out
          </Button>
        </div>
      </div>
    </header>
  );
}
