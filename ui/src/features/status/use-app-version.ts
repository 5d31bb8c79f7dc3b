import { useEffect, useState } from 'react';
import { invoke } from '../../lib/bridge';
import { errorMessage } from '../../lib/error-message';

export interface AppVersionState {
  version: string | null;
  error: string | null;
}

/** The agent's own version text, asked once. */
export function useAppVersion(): AppVersionState {
  const [state, setState] = useState<AppVersionState>({ version: null, error: null });

  useEffect(() => {
    let active = true;
    invoke<unknown>('core:app|version').then(
      (answer) => {
        if (!active) return;
        setState(
          typeof answer === 'string'
            ? { version: answer, error: null }
            : { version: null, error: `Unexpected version: ${JSON.stringify(answer)}` },
        );
      },
      (reason: unknown) => {
        if (active) setState({ version: null, error: errorMessage(reason) });
      },
    );
    return () => {
      active = false;
    };
  }, []);

  return state;
}
