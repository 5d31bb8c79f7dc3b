// Small stand-ins shared by the unit tests.

import type { Toasts, ToastOptions } from './lib/toasts';

/** A promise the test settles by hand. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface RecordedToast {
  kind: 'loading' | 'success' | 'error' | 'warning';
  message: string;
  options?: ToastOptions;
}

/** A toast facility that records what it was asked to show; each call answers its own id. */
export function recordToasts(): Toasts & { shown: RecordedToast[] } {
  const shown: RecordedToast[] = [];
  const show = (kind: RecordedToast['kind']) => (message: string, options?: ToastOptions) => {
    shown.push(options === undefined ? { kind, message } : { kind, message, options });
    return options?.id ?? `toast-${shown.length}`;
  };
  return { shown, loading: show('loading'), success: show('success'), error: show('error'), warning: show('warning') };
}
