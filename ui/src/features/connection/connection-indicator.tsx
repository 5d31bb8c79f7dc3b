import { RefreshCw } from 'lucide-react';
import { mergeClassNames } from '../../lib/merge-class-names';
import { CONNECTION_STATUS_DISPLAY } from './connection-status-display';
import { useConnectionStatusContext } from './connection-status-provider';

/** The event stream's state as a dot and a word, with a retry button while it is down. */
export function ConnectionIndicator() {
  const { status, reconnect } = useConnectionStatusContext();
  const display = CONNECTION_STATUS_DISPLAY[status];
  return (
    <div className="hidden shrink-0 items-center gap-2 text-xs whitespace-nowrap text-muted-foreground sm:flex" data-testid="connection-indicator">
      <span className={mergeClassNames('size-2 rounded-full', display.dotClassName, display.pulse && 'animate-pulse-briefly')} aria-hidden="true" />
      <span>{display.label}</span>
      {(status === 'disconnected' || status === 'error') && (
        <button
          type="button"
          title="Retry connection"
          onClick={() => void reconnect()}
          className="inline-flex h-5 cursor-pointer items-center gap-1 rounded-full border px-2 text-[0.7rem] text-foreground transition-colors hover:bg-muted"
        >
          <RefreshCw className="size-3" />
          Retry
        </button>
      )}
    </div>
  );
}
