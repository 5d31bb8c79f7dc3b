// The part of the toast facility that page logic uses, so that the logic can be tested with a
// recorder in place of sonner's `toast`.

export interface ToastOptions {
  /** Turns the toast with this id into the new one instead of adding a toast. */
  id?: string | number;
  duration?: number;
  action?: { label: string; onClick: () => void };
}

export interface Toasts {
  loading(message: string, options?: ToastOptions): string | number;
  success(message: string, options?: ToastOptions): string | number;
  error(message: string, options?: ToastOptions): string | number;
  warning(message: string, options?: ToastOptions): string | number;
}
