import { Building } from 'lucide-react';
import { ScreenCard } from '../../components/screen-card';
import { Button } from '../../components/ui/button';
import { IconBadge } from '../../components/ui/icon-badge';
import { initial } from '../../lib/initial';
import { useOrganization } from './organization-provider';

export function OrganizationSelect() {
  const { organizations, status, selectOrganization, refresh } = useOrganization();
  return (
    <ScreenCard
      className="max-w-md"
      icon={
        <IconBadge>
          <Building />
        </IconBadge>
      }
      title="Select Organization"
      description="Choose the organization you want to use with this printer client."
    >
      {status.type === 'error' && (
        <p role="alert" className="rounded-lg border border-red-500/20 bg-red-500/10 px-3 py-2 text-sm wrap-anywhere text-red-400">
          {status.message}
        </p>
      )}
      {organizations.length === 0 ? (
        <div className="grid gap-1 rounded-lg border border-dashed px-4 py-6 text-center">
          <p className="text-sm">No organizations found.</p>
          <p className="text-xs text-muted-foreground">Make sure your account is a member of at least one organization.</p>
        </div>
      ) : (
        <ul className="grid gap-2" aria-label="Organizations">
          {organizations.map((organization) => (
            <li key={organization.id}>
              <Button
                variant="outline"
                className="h-auto w-full justify-start gap-3 px-3 py-2.5 text-left"
                onClick={() => void selectOrganization(organization.id)}
              >
                <span className="flex size-8 shrink-0 items-center justify-center rounded-md bg-muted text-sm font-semibold">
                  {initial(organization.name)}
                </span>
                <span className="grid min-w-0">
                  <span className="truncate text-sm font-medium">{organization.name}</span>
                  <span className="truncate text-xs font-normal text-muted-foreground">{organization.slug}</span>
                </span>
              </Button>
            </li>
          ))}
        </ul>
      )}
      <Button variant="ghost" className="w-full" onClick={() => void refresh()}>
        Refresh
      </Button>
    </ScreenCard>
  );
}
