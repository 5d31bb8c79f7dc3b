import { CircleCheck, Info, LoaderCircle, OctagonX, TriangleExclamationPoint } from 'lucide-react';
import type { CSSProperties } from 'react';
import { Toaster } from 'sonner';

const toastColours = {
  '--normal-bg': 'oklch(0.205 0 0)',
  '--normal-text': 'oklch(0.985 0 0)',
  '--normal-border': 'oklch(1 0 0 / 10%)',
  '--border-radius': '0.625rem',
} as CSSProperties;

// Toasts come in below the control panel's 56 px header bar, so that they never cover the
// connection status or Sign out; sonner's own offsets (24 px, 16 px on narrow windows) would.
const belowHeader = { top: 64 };

/** The toast area: top centre, below the header bar, dark. */
export function AppToaster() {
  return (
    <Toaster
      position="top-center"
      offset={belowHeader}
      mobileOffset={belowHeader}
      theme="dark"
      style={toastColours}
      toastOptions={{ classNames: { toast: 'cn-toast' } }}
      icons={{
        success: <CircleCheck className="size-4" />,
        info: <Info className="size-4" />,
        warning: <TriangleExclamationPoint className="size-4" />,
        error: <OctagonX className="size-4" />,
        loading: <LoaderCircle className="size-4 animate-spin-briefly" />,
      }}
    />
  );
}
