import { createContext, useContext, type Context } from 'react';

/**
 * A context with no default value and the hook that reads it; the hook throws `outsideText` when
 * used outside a provider, which is always a wiring fault of the page.
 */
export function createRequiredContext<T>(outsideText: string): [Context<T | undefined>, () => T] {
  const context = createContext<T | undefined>(undefined);
  const useRequiredContext = (): T => {
    const value = useContext(context);
    if (value === undefined) throw new Error(outsideText);
    return value;
  };
  return [context, useRequiredContext];
}
