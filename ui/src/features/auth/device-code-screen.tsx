import { Check, Copy, Printer } from 'lucide-react';
import { ScreenCard } from '../../components/screen-card';
import { Button } from '../../components/ui/button';
import { IconBadge } from '../../components/ui/icon-badge';
import { useCopyToClipboard } from '../../lib/use-copy-to-clipboard';
import { MAX_DEVICE_CODE_RETRIES, type AuthStatus } from './auth-controller';
import { formatUserCode } from './format-user-code';

export function DeviceCodeScreen({ status }: { status: Extract<AuthStatus, { type: 'pending' }> }) {
  const { copied, copyToClipboard } = useCopyToClipboard();
  return (
    <ScreenCard
      icon={
        <IconBadge>
          <Printer />
        </IconBadge>
      }
      title="Authorize Device"
      description={status.browserOpened ? "We've opened your browser. Complete sign-in there to continue." : undefined}
    >
      <div className="grid justify-items-center gap-3 rounded-lg border bg-muted/30 p-4">
        <p className="text-xs text-muted-foreground">Enter this code:</p>
        <p className="pl-[0.3em] font-mono text-2xl font-bold tracking-[0.3em]" data-testid="user-code">
          {formatUserCode(status.userCode)}
        </p>
        <Button variant="outline" size="sm" onClick={() => void copyToClipboard(status.userCode)}>
          {copied ? <Check /> : <Copy />}
          {copied ? 'Copied!' : 'Copy Code'}
        </Button>
      </div>
      <div className="grid gap-1.5">
        <p className="text-xs text-muted-foreground">Or visit:</p>
        <p className="rounded-md border bg-muted/30 px-3 py-2 font-mono text-xs break-all">{status.verificationUri}</p>
      </div>
      <p className="flex items-center justify-center gap-2 text-xs text-muted-foreground">
        <span className="size-2 animate-pulse-briefly rounded-full bg-emerald-500" aria-hidden="true" />
        Waiting for authorization...
        {status.retryCount > 0 && (
          <span className="text-yellow-500">
            (Retry {status.retryCount}/{MAX_DEVICE_CODE_RETRIES})
          </span>
        )}
      </p>
    </ScreenCard>
  );
}
