// The sign-in state and the device-code poll. The poll is a chain of one-shot timers, one per
// answer, so that the interval the service asks for (slow_down) takes effect at the next poll and
// at most one timer ever exists. Every answer that arrives after its poll was stopped (sign-out,
// a session event, a new code) is dropped: each sign-in attempt and each poll has an
// AbortController of its own, aborted when it stops counting, and an answer is read only while
// its signal is not aborted.

import { errorMessage } from '../../lib/error-message';
import type { Subscribe } from '../../lib/events';
import type { DeviceAuthStatus, UserInfo } from '../../lib/native-types';
import type { RpcRequest } from '../../lib/rpc';
import { Store } from '../../lib/store';

export const MAX_DEVICE_CODE_RETRIES = 3;

/** Seconds added to the poll interval at each slow_down answer. */
const SLOW_DOWN_STEP_SECONDS = 5;

export type AuthStatus =
  | { type: 'idle' }
  | { type: 'requesting' }
  | {
      type: 'pending';
      userCode: string;
      verificationUri: string;
      deviceCode: string;
      interval: number;
      browserOpened: boolean;
      retryCount: number;
    }
  | { type: 'authorized'; user: UserInfo }
  | { type: 'denied' }
  | { type: 'expired' }
  | { type: 'error'; message: string };

type PendingStatus = Extract<AuthStatus, { type: 'pending' }>;

export interface AuthState {
  status: AuthStatus;
  /** False until the start-up session query has answered. */
  ready: boolean;
}

export interface AuthDependencies {
  rpc: Pick<RpcRequest, 'getSession' | 'requestDeviceCode' | 'openExternalUrl' | 'pollDeviceAuthStatus' | 'signOut'>;
  onSessionChanged: Subscribe<[user: UserInfo | null]>;
}

const startableFrom: ReadonlySet<AuthStatus['type']> = new Set(['idle', 'denied', 'expired', 'error']);

function isRetryable(answer: Extract<DeviceAuthStatus, { status: 'error' }>, retryCount: number): boolean {
  return retryCount < MAX_DEVICE_CODE_RETRIES && (answer.error ?? '').toLowerCase().includes('invalid device code');
}

export class AuthController {
  readonly store = new Store<AuthState>({ status: { type: 'idle' }, ready: false });
  readonly #deps: AuthDependencies;
  /** The sign-in attempt under way; a device code counts only for the attempt that asked for it. */
  #attempt: AbortController | undefined;
  /** The poll that is due or out; aborting it clears its timer and drops its answer. */
  #polling: AbortController | undefined;
  #unsubscribe: (() => void) | undefined;

  constructor(deps: AuthDependencies) {
    this.#deps = deps;
  }

  /** Asks for the stored session and follows the agent's session events. */
  start(): void {
    this.#unsubscribe?.();
    this.#unsubscribe = this.#deps.onSessionChanged((user) => {
      this.#stopPolling();
      this.#abortAttempt();
      this.#setStatus(user ? { type: 'authorized', user } : { type: 'idle' });
    });
    this.#deps.rpc.getSession().then(
      (user) => {
        if (user) this.#setStatus({ type: 'authorized', user });
        this.store.update((state) => ({ ...state, ready: true }));
      },
      (error: unknown) => {
        // The native side has no failure here; should the call itself fail, the sign-in screen
        // is the useful thing to show.
        console.error('Failed to load the session:', error);
        this.store.update((state) => ({ ...state, ready: true }));
      },
    );
  }

  /** Stops following the session events and stops the poll. */
  stop(): void {
    this.#unsubscribe?.();
    this.#unsubscribe = undefined;
    this.#stopPolling();
  }

  readonly startAuth = async (): Promise<void> => {
    if (!startableFrom.has(this.store.get().status.type)) return;
    this.#abortAttempt();
    const attempt = new AbortController();
    this.#attempt = attempt;
    const current = () => !attempt.signal.aborted && this.store.get().status.type === 'requesting';
    this.#setStatus({ type: 'requesting' });

    let code;
    try {
      code = await this.#deps.rpc.requestDeviceCode();
    } catch (error) {
      if (current()) this.#setStatus({ type: 'error', message: errorMessage(error, 'Failed to start authentication') });
      return;
    }
    if (!current()) return;

    let browserOpened = true;
    try {
      await this.#deps.rpc.openExternalUrl({ url: code.verificationUriWithRedirect });
    } catch {
      browserOpened = false;
    }
    if (!current()) return;

    this.#setStatus({
      type: 'pending',
      userCode: code.userCode,
      verificationUri: code.verificationUri,
      deviceCode: code.deviceCode,
      interval: code.interval,
      browserOpened,
      retryCount: 0,
    });
  };

  readonly signOut = async (): Promise<void> => {
    this.#stopPolling();
    this.#abortAttempt();
    this.#setStatus({ type: 'idle' });
    try {
      await this.#deps.rpc.signOut();
    } catch (error) {
      console.error('Failed to sign out:', error);
    }
  };

  /** Entering pending, or a new code while pending, starts the poll; leaving pending stops it. */
  #setStatus(next: AuthStatus): void {
    const previous = this.store.get().status;
    this.store.update((state) => ({ ...state, status: next }));
    if (next.type !== 'pending') {
      this.#stopPolling();
    } else if (previous.type !== 'pending' || previous.deviceCode !== next.deviceCode) {
      this.#schedulePoll(next.deviceCode, next.interval, 0);
    }
  }

  /** Changes the shown retry count of the pending code; the poll goes on unchanged. */
  #setRetryCount(deviceCode: string, retryCount: number): void {
    const status = this.store.get().status;
    if (status.type !== 'pending' || status.deviceCode !== deviceCode || status.retryCount === retryCount) return;
    const next: PendingStatus = { ...status, retryCount };
    this.store.update((state) => ({ ...state, status: next }));
  }

  #abortAttempt(): void {
    this.#attempt?.abort();
    this.#attempt = undefined;
  }

  #stopPolling(): void {
    this.#polling?.abort();
    this.#polling = undefined;
  }

  #schedulePoll(deviceCode: string, interval: number, retryCount: number): void {
    this.#stopPolling();
    const polling = new AbortController();
    this.#polling = polling;
    const timer = setTimeout(() => void this.#poll(polling.signal, deviceCode, interval, retryCount), interval * 1000);
    polling.signal.addEventListener('abort', () => clearTimeout(timer), { once: true });
  }

  async #poll(signal: AbortSignal, deviceCode: string, interval: number, retryCount: number): Promise<void> {
    let answer: DeviceAuthStatus;
    try {
      answer = await this.#deps.rpc.pollDeviceAuthStatus({ deviceCode });
    } catch (error) {
      if (!signal.aborted) this.#setStatus({ type: 'error', message: errorMessage(error, 'Polling failed') });
      return;
    }
    if (signal.aborted) return;

    switch (answer.status) {
      case 'authorized':
        this.#setStatus({ type: 'authorized', user: answer.user });
        return;
      case 'denied':
      case 'expired':
        this.#setStatus({ type: answer.status });
        return;
      case 'slow_down':
        this.#setRetryCount(deviceCode, 0);
        this.#schedulePoll(deviceCode, interval + SLOW_DOWN_STEP_SECONDS, 0);
        return;
      case 'pending':
        this.#setRetryCount(deviceCode, 0);
        this.#schedulePoll(deviceCode, interval, 0);
        return;
      case 'error':
        if (isRetryable(answer, retryCount)) {
          const next = retryCount + 1;
          console.warn(`[DeviceAuth] Retryable error: ${answer.error}, retry ${next}/${MAX_DEVICE_CODE_RETRIES}`);
          this.#setRetryCount(deviceCode, next);
          this.#schedulePoll(deviceCode, interval, next);
          return;
        }
        this.#setStatus({ type: 'error', message: answer.error ?? '' });
        return;
      default: {
        const unknown: { status?: unknown } = answer;
        this.#setStatus({ type: 'error', message: `Unexpected authorization status: ${String(unknown.status)}` });
      }
    }
  }
}
