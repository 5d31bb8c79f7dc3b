import { Lock } from 'lucide-react';
import { ScreenCard } from '../../components/screen-card';
import { Button } from '../../components/ui/button';
import { IconBadge } from '../../components/ui/icon-badge';
import { useAuth } from './auth-provider';

export function SignInScreen() {
  const { startAuth } = useAuth();
  return (
    <ScreenCard
      icon={
        <IconBadge>
          <Lock />
        </IconBadge>
      }
      title="Tavrel Printer Client"
      description="Sign in to access your printers and manage print jobs."
    >
      <Button className="w-full" onClick={() => void startAuth()}>
        <Lock />
        Sign In
      </Button>
    </ScreenCard>
  );
}
