import { useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import type { PrinterRecord } from '../../lib/native-types';
import { createRequiredContext } from '../../lib/required-context';
import { rpc } from '../../lib/rpc';
import type { SignIn } from '../../lib/sign-in';
import { PrinterController } from './printer-controller';

export interface PrinterContextValue {
  printers: PrinterRecord[];
  refresh: () => Promise<void>;
}

const [PrinterContext, usePrinterContext] = createRequiredContext<PrinterContextValue>(
  'usePrinterContext must be used within a PrinterProvider',
);
export { usePrinterContext };

export function PrinterProvider({ signIn, children }: { signIn: SignIn; children: ReactNode }) {
  const [controller] = useState(() => new PrinterController(rpc.request));
  useEffect(() => controller.follow(signIn), [controller, signIn]);

  const printers = useSyncExternalStore(controller.store.subscribe, controller.store.get);
  const value = useMemo(() => ({ printers, refresh: controller.refresh }), [printers, controller]);
  return <PrinterContext value={value}>{children}</PrinterContext>;
}
