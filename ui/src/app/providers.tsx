import type { ReactNode } from 'react';
import { AppToaster } from '../components/ui/app-toaster';
import { AuthProvider, useAuth } from '../features/auth/auth-provider';
import { ConnectionStatusProvider } from '../features/connection/connection-status-provider';
import { OrganizationProvider } from '../features/organizations/organization-provider';
import { PrinterFallbackNotifier } from '../features/printers/printer-fallback-notifier';
import { PrinterProvider } from '../features/printers/printer-provider';
import type { SignIn } from '../lib/sign-in';

/** The organization and the printer list follow the sign-in flow; the app hands its state on. */
function SignedInProviders({ children }: { children: ReactNode }) {
  const signIn: SignIn = useAuth().status.type === 'authorized' ? 'signed-in' : 'signed-out';
  return (
    <OrganizationProvider signIn={signIn}>
      <PrinterProvider signIn={signIn}>{children}</PrinterProvider>
    </OrganizationProvider>
  );
}

/** Every feature's state around the screens, with the notices shown over any screen. */
export function AppProviders({ children }: { children: ReactNode }) {
  return (
    <AuthProvider>
      <SignedInProviders>
        <ConnectionStatusProvider>
          {children}
          <PrinterFallbackNotifier />
          <AppToaster />
        </ConnectionStatusProvider>
      </SignedInProviders>
    </AuthProvider>
  );
}
