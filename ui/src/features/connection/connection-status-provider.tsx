import { useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import { onConnectionStatusChanged } from '../../lib/events';
import type { ConnectionStatus } from '../../lib/native-types';
import { createRequiredContext } from '../../lib/required-context';
import { rpc } from '../../lib/rpc';
import { ConnectionStatusController } from './connection-status-controller';

export interface ConnectionStatusContextValue {
  status: ConnectionStatus;
  reconnect: () => Promise<void>;
}

const [ConnectionStatusContext, useConnectionStatusContext] = createRequiredContext<ConnectionStatusContextValue>(
  'useConnectionStatusContext must be used within a ConnectionStatusProvider',
);
export { useConnectionStatusContext };

export function ConnectionStatusProvider({ children }: { children: ReactNode }) {
  const [controller] = useState(() => new ConnectionStatusController({ rpc: rpc.request, onConnectionStatusChanged }));
  useEffect(() => {
    controller.start();
    return () => controller.stop();
  }, [controller]);

  const status = useSyncExternalStore(controller.store.subscribe, controller.store.get);
  const value = useMemo(() => ({ status, reconnect: controller.reconnect }), [status, controller]);
  return <ConnectionStatusContext value={value}>{children}</ConnectionStatusContext>;
}
