import { CircleX, TriangleExclamationPoint } from 'lucide-react';
import { ScreenCard } from '../../components/screen-card';
import { Button } from '../../components/ui/button';
import type { AuthStatus } from './auth-controller';
import { DeviceCodeScreen } from './device-code-screen';
import { RequestingCodeScreen } from './requesting-code-screen';
import { SignInScreen } from './sign-in-screen';

type Outcome = Extract<AuthStatus, { type: 'denied' | 'expired' | 'error' }>;

function outcomeTexts(status: Outcome): { title: string; text: string } {
  switch (status.type) {
    case 'denied':
      return { title: 'Access Denied', text: 'Access was denied. Please try again.' };
    case 'expired':
      return { title: 'Code Expired', text: 'The code has expired. Please try again.' };
    case 'error':
      return { title: 'Error', text: status.message };
  }
}

function OutcomeCard({ status, onRetry }: { status: Outcome; onRetry: () => void }) {
  const { title, text } = outcomeTexts(status);
  return (
    <ScreenCard
      icon={
        <div className="flex size-12 items-center justify-center rounded-xl border border-red-500/20 bg-red-500/10 text-red-400 [&_svg]:size-5">
          {status.type === 'denied' ? <CircleX /> : <TriangleExclamationPoint />}
        </div>
      }
      title={title}
      description={text}
    >
      <Button variant="outline" className="w-full" onClick={onRetry}>
        Try Again
      </Button>
    </ScreenCard>
  );
}

/** The sign-in screens, chosen by the sign-in state. */
export function AuthFlowScreen({ status, onRetry }: { status: AuthStatus; onRetry: () => void }) {
  switch (status.type) {
    case 'idle':
    case 'authorized':
      return <SignInScreen />;
    case 'requesting':
      return <RequestingCodeScreen />;
    case 'pending':
      return <DeviceCodeScreen status={status} />;
    default:
      return <OutcomeCard status={status} onRetry={onRetry} />;
  }
}
