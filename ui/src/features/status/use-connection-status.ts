import { useEffect, useState } from 'react';
import { invoke, listen, type Unlisten } from '../../lib/bridge';
import { errorMessage } from '../../lib/error-message';
import { parseConnectionStatus, type ConnectionStatus } from './connection-status';

export interface ConnectionStatusState {
  status: ConnectionStatus | null;
  error: string | null;
}

/**
 * The agent's connection status, kept current by its change events. The subscription is made
 * before the first query so that no change is missed; a change heard before the query answers
 * is newer than the answer and wins.
 */
export function useConnectionStatus(): ConnectionStatusState {
  const [state, setState] = useState<ConnectionStatusState>({ status: null, error: null });

  useEffect(() => {
    let active = true;
    let heardChange = false;
    let unlisten: Unlisten | undefined;

    listen<unknown>('connectionStatusChanged', (payload) => {
      const status = parseConnectionStatus(payload);
      if (!active || status === null) return;
      heardChange = true;
      setState({ status, error: null });
    }).then(
      (stop) => {
        if (active) unlisten = stop;
        else void stop();
      },
      (reason: unknown) => {
        if (active) setState((previous) => ({ ...previous, error: errorMessage(reason) }));
      },
    );

    invoke<unknown>('get_connection_status').then(
      (answer) => {
        if (!active || heardChange) return;
        const status = parseConnectionStatus(answer);
        setState(
          status === null
            ? { status: null, error: `Unexpected connection status: ${JSON.stringify(answer)}` }
            : { status, error: null },
        );
      },
      (reason: unknown) => {
        if (active) setState((previous) => ({ ...previous, error: errorMessage(reason) }));
      },
    );

    return () => {
      active = false;
      void unlisten?.();
    };
  }, []);

  return state;
}
