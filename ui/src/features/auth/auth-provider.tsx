import { useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import { onSessionChanged } from '../../lib/events';
import { createRequiredContext } from '../../lib/required-context';
import { rpc } from '../../lib/rpc';
import { AuthController, type AuthStatus } from './auth-controller';

export interface AuthContextValue {
  status: AuthStatus;
  startAuth: () => Promise<void>;
  signOut: () => Promise<void>;
  ready: boolean;
}

const [AuthContext, useAuth] = createRequiredContext<AuthContextValue>('useAuth must be used within an AuthProvider');
export { useAuth };

export function AuthProvider({ children }: { children: ReactNode }) {
  const [controller] = useState(() => new AuthController({ rpc: rpc.request, onSessionChanged }));
  useEffect(() => {
    controller.start();
    return () => controller.stop();
  }, [controller]);

  const { status, ready } = useSyncExternalStore(controller.store.subscribe, controller.store.get);
  const value = useMemo(
    () => ({ status, ready, startAuth: controller.startAuth, signOut: controller.signOut }),
    [status, ready, controller],
  );
  return <AuthContext value={value}>{children}</AuthContext>;
}
