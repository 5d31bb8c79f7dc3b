// The page's one door to the native agent. The shell injects `window.__TAVREL__` before any page
// script runs; every other module calls the agent through `invoke` and `listen` here, never
// through the global itself.

/** Stops a subscription made by `listen`. */
export type Unlisten = () => Promise<void>;

/** What the shell injects into the page. */
export interface NativeBridge {
  /** Runs a native command; rejects with the command's error text. */
  invoke(command: string, args?: object): Promise<unknown>;
  /** Subscribes to a native event; resolves to the function that ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __TAVREL__?: NativeBridge;
  }
}

/** The page runs outside the agent (a plain browser), so there is no native side to call. */
export class BridgeUnavailableError extends Error {
  constructor(operation: string, name: string) {
    super(`Cannot ${operation} "${name}": the native bridge is not available (the page is not running inside Tavrel Printer Client)`);
    this.name = 'BridgeUnavailableError';
  }
}

function nativeBridge(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__TAVREL__;
}

/**
 * Calls the native command `command` with `args` and resolves to its result. A failing command
 * rejects with its error text exactly as the agent gave it.
 */
export async function invoke<T>(command: string, args: object = {}): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge) throw new BridgeUnavailableError('invoke', command);
  return (await bridge.invoke(command, args)) as T;
}

/**
 * Calls `handler` with the payload of every `event` the agent emits from now on; resolves to the
 * function that stops it.
 */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = nativeBridge();
  if (!bridge) throw new BridgeUnavailableError('listen to', event);
  return bridge.listen(event, (payload) => handler(payload as T));
}
