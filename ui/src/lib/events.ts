// Subscriptions to the agent's events. Each event gets one native listener, made by its first
// subscriber and kept for the page's life; every later subscriber only joins the list. Payload
// members are taken by name, since the agent builds payloads as sorted maps and their key order
// says nothing.

import { listen } from './bridge';
import type { ConnectionStatus, UserInfo } from './native-types';

export type Subscribe<Args extends unknown[]> = (callback: (...args: Args) => void) => () => void;

/**
 * The subscribe function of `event`: each subscriber is called with the payload's members named
 * in `fields`, in that order. A listener that cannot be made is logged, and the next subscription
 * tries again.
 */
export function createEventSubscription<Args extends unknown[]>(event: string, fields: readonly string[]): Subscribe<Args> {
  const subscribers = new Set<{ callback: (...args: Args) => void }>();
  let listener: 'none' | 'making' | 'made' = 'none';

  const deliver = (payload: unknown) => {
    const members = (typeof payload === 'object' && payload !== null ? payload : {}) as Record<string, unknown>;
    const args = fields.map((field) => members[field]) as Args;
    for (const subscriber of [...subscribers]) subscriber.callback(...args);
  };

  const makeListener = () => {
    if (listener !== 'none') return;
    listener = 'making';
    listen(event, deliver).then(
      () => {
        listener = 'made';
      },
      (error: unknown) => {
        listener = 'none';
        console.error(`Failed to listen for ${event}:`, error);
      },
    );
  };

  return (callback) => {
    const subscriber = { callback };
    subscribers.add(subscriber);
    makeListener();
    return () => {
      subscribers.delete(subscriber);
    };
  };
}

export const onConnectionStatusChanged: Subscribe<[status: ConnectionStatus]> = createEventSubscription(
  'connectionStatusChanged',
  ['status'],
);

export const onSessionChanged: Subscribe<[user: UserInfo | null]> = createEventSubscription('sessionChanged', ['user']);

export const onPrinterFallback: Subscribe<[requestedName: string, fallbackName: string]> = createEventSubscription(
  'printerFallback',
  ['requestedName', 'fallbackName'],
);
