import { useEffect, useState, useSyncExternalStore } from 'react';
import { toast } from 'sonner';
import { Card, CardContent } from '../../components/ui/card';
import { mergeClassNames } from '../../lib/merge-class-names';
import { rpc } from '../../lib/rpc';
import { AutoStartController } from './auto-start-controller';

/** The launch-on-startup setting; absent until the agent has told the current one. */
export function LaunchOnStartupCard() {
  const [controller] = useState(() => new AutoStartController(rpc.request, toast));
  useEffect(() => {
    void controller.load();
  }, [controller]);
  const { enabled, changing } = useSyncExternalStore(controller.store.subscribe, controller.store.get);
  if (enabled === null) return null;

  return (
    <Card size="sm">
      <CardContent className="flex items-center justify-between gap-4">
        <div className="grid gap-0.5">
          <p id="launch-on-startup-label" className="text-sm font-medium">
            Launch on startup
          </p>
          <p className="text-xs text-muted-foreground">Automatically start when you log in</p>
        </div>
        <button
          type="button"
          role="switch"
          aria-checked={enabled}
          aria-labelledby="launch-on-startup-label"
          disabled={changing}
          onClick={() => void controller.toggle()}
          className={mergeClassNames(
            'relative inline-flex h-5 w-9 shrink-0 cursor-pointer items-center rounded-full border border-transparent transition-colors outline-none',
            'focus-visible:ring-3 focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-50',
            enabled ? 'bg-primary' : 'bg-muted',
          )}
        >
          <span
            className={mergeClassNames(
              'pointer-events-none block size-4 rounded-full shadow-sm transition-transform',
              enabled ? 'translate-x-4.5 bg-primary-foreground' : 'translate-x-0 bg-foreground/80',
            )}
          />
        </button>
      </CardContent>
    </Card>
  );
}
