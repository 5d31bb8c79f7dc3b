import { AuthController, type AuthStatus } from './auth-controller';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DeviceAuthStatus, DeviceCodeResponse, UserInfo } from '../../lib/native-types';
import { deferred } from '../../test-support';

const USER: UserInfo = { id: 'u1', name: 'Sokha', email: 'sokha@example.test' };

const CODE: DeviceCodeResponse = {
  userCode: 'ABCD1234',
  verificationUri: 'https://accounts.example.test/device',
  verificationUriWithRedirect: 'https://accounts.example.test/device?user_code=ABCD1234&redirect_uri=x',
  deviceCode: 'device-code-1',
  interval: 5,
};


// The controller against a scripted command proxy: poll answers are taken from a queue (pending
// once it runs dry), session events are emitted by the test.
function setup({ session = null as UserInfo | null, code = CODE } = {}) {
  const pollAnswers: DeviceAuthStatus[] = [];
  const pollTimes: number[] = [];
  const sessionSubscribers = new Set<(user: UserInfo | null) => void>();
  const rpc = {
    getSession: vi.fn(async () => session),
    requestDeviceCode: vi.fn(async () => code),
    openExternalUrl: vi.fn(async (_args: { url: string }) => null),
    pollDeviceAuthStatus: vi.fn(async (_args: { deviceCode: string }): Promise<DeviceAuthStatus> => {
      pollTimes.push(Date.now());
      return pollAnswers.shift() ?? { status: 'pending' };
    }),
    signOut: vi.fn(async () => null),
  };
  const controller = new AuthController({
    rpc,
    onSessionChanged: (callback) => {
      sessionSubscribers.add(callback);
      return () => sessionSubscribers.delete(callback);
    },
  });
  controller.start();
  const status = (): AuthStatus => controller.store.get().status;
  return {
    controller,
    rpc,
    status,
    pollAnswers,
    pollTimes,
    emitSession: (user: UserInfo | null) => sessionSubscribers.forEach((callback) => callback(user)),
    /** Starts sign-in and lets it reach the pending state. */
    async signIn() {
      await controller.startAuth();
    },
    retryCount: () => {
      const current = status();
      return current.type === 'pending' ? current.retryCount : `not pending but ${current.type}`;
    },
  };
}

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  vi.useFakeTimers({ now: 0 });
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('start-up', () => {
  it.each([
    { session: USER, expected: { type: 'authorized', user: USER } },
    { session: null, expected: { type: 'idle' } },
  ])('is not ready until the session answers, then shows $expected.type', async ({ session, expected }) => {
    const { controller, rpc } = setup({ session });
    expect(controller.store.get().ready).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(controller.store.get()).toEqual({ status: expected, ready: true });
    expect(rpc.getSession).toHaveBeenCalledTimes(1);
  });
});

describe('startAuth', () => {
  it('opens the redirecting address and shows the code as pending', async () => {
    const t = setup();
    await t.signIn();
    expect(t.rpc.openExternalUrl.mock.calls).toEqual([[{ url: CODE.verificationUriWithRedirect }]]);
    expect(t.status()).toEqual({
      type: 'pending',
      userCode: 'ABCD1234',
      verificationUri: CODE.verificationUri,
      deviceCode: 'device-code-1',
      interval: 5,
      browserOpened: true,
      retryCount: 0,
    });
  });

  it('shows the code with browserOpened false when the browser cannot be opened', async () => {
    const t = setup();
    t.rpc.openExternalUrl.mockRejectedValueOnce(new Error('Refusing to open file URL'));
    await t.signIn();
    expect(t.status()).toMatchObject({ type: 'pending', browserOpened: false, retryCount: 0 });
  });

  it.each([
    { reason: new Error('API_URL is not configured'), message: 'API_URL is not configured' },
    { reason: new Error(''), message: 'Failed to start authentication' },
  ])('ends in error "$message" when the device code cannot be had', async ({ reason, message }) => {
    const t = setup();
    const answer = deferred<DeviceCodeResponse>();
    t.rpc.requestDeviceCode.mockReturnValueOnce(answer.promise);
    const started = t.controller.startAuth();
    expect(t.status()).toEqual({ type: 'requesting' });
    answer.reject(reason);
    await started;
    expect(t.status()).toEqual({ type: 'error', message });
    expect(t.rpc.openExternalUrl).not.toHaveBeenCalled();
  });

  it('is ignored while a sign-in is already under way', async () => {
    const t = setup();
    await t.signIn();
    await t.controller.startAuth();
    expect(t.rpc.requestDeviceCode).toHaveBeenCalledTimes(1);
  });
});

describe('the poll', () => {
  it('polls first after the interval, with the device code', async () => {
    const t = setup();
    await t.signIn();
    await vi.advanceTimersByTimeAsync(4_999);
    expect(t.rpc.pollDeviceAuthStatus).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(t.rpc.pollDeviceAuthStatus.mock.calls).toEqual([[{ deviceCode: 'device-code-1' }]]);
  });

  // Each row: the poll answers in order, then the retry count (or state) seen after each one.
  it.each([
    {
      name: 'three invalid-code errors retry with counts 1, 2, 3; the fourth ends in error',
      answers: ['Invalid device code', 'INVALID DEVICE CODE', 'token: invalid device code.', 'Invalid device code'],
      after: [1, 2, 3, 'not pending but error'],
    },
    {
      name: 'a pending answer resets the count',
      answers: ['Invalid device code', 'Invalid device code', 'pending', 'Invalid device code', 'Invalid device code', 'Invalid device code'],
      after: [1, 2, 0, 1, 2, 3],
    },
    {
      name: 'a slow_down answer resets the count too',
      answers: ['Invalid device code', 'slow_down', 'Invalid device code'],
      after: [1, 0, 1],
    },
  ])('$name', async ({ answers, after }) => {
    const t = setup();
    t.pollAnswers.push(
      ...answers.map((answer): DeviceAuthStatus =>
        answer === 'pending' || answer === 'slow_down' ? { status: answer } : { status: 'error', error: answer },
      ),
    );
    await t.signIn();
    const seen: (number | string)[] = [];
    for (const _ of answers) {
      // Long enough for any interval the answers lead to.
      const polls = t.rpc.pollDeviceAuthStatus.mock.calls.length;
      while (t.rpc.pollDeviceAuthStatus.mock.calls.length === polls) await vi.advanceTimersByTimeAsync(1_000);
      seen.push(t.retryCount());
    }
    expect(seen).toEqual(after);
  });

  it('writes each retry to the console and shows the fourth invalid-code text as the error', async () => {
    const t = setup();
    t.pollAnswers.push(...Array.from({ length: 4 }, (): DeviceAuthStatus => ({ status: 'error', error: 'Invalid device code' })));
    await t.signIn();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(warn.mock.calls).toEqual([1, 2, 3].map((retry) => [`[DeviceAuth] Retryable error: Invalid device code, retry ${retry}/3`]));
    expect(t.status()).toEqual({ type: 'error', message: 'Invalid device code' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.rpc.pollDeviceAuthStatus).toHaveBeenCalledTimes(4);
  });

  it('slows down by 5 s at each slow_down and keeps the slower interval', async () => {
    const t = setup();
    t.pollAnswers.push({ status: 'slow_down' }, { status: 'pending' }, { status: 'pending' }, { status: 'slow_down' }, { status: 'pending' });
    await t.signIn();
    await vi.advanceTimersByTimeAsync(65_000);
    expect(t.pollTimes).toEqual([5_000, 15_000, 25_000, 35_000, 50_000, 65_000]);
    expect(t.status()).toMatchObject({ type: 'pending', interval: 5, retryCount: 0 });
  });

  it.each([
    { answer: { status: 'authorized', user: USER }, expected: { type: 'authorized', user: USER } },
    { answer: { status: 'denied' }, expected: { type: 'denied' } },
    { answer: { status: 'expired' }, expected: { type: 'expired' } },
    { answer: { status: 'error', error: 'Device flow is disabled' }, expected: { type: 'error', message: 'Device flow is disabled' } },
  ] as { answer: DeviceAuthStatus; expected: AuthStatus }[])('ends in $expected.type on $answer.status and polls no more', async ({ answer, expected }) => {
    const t = setup();
    t.pollAnswers.push(answer);
    await t.signIn();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(t.status()).toEqual(expected);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.rpc.pollDeviceAuthStatus).toHaveBeenCalledTimes(1);
  });

  it.each([
    { reason: new Error('Command poll_device_auth_status not found'), message: 'Command poll_device_auth_status not found' },
    { reason: new Error(''), message: 'Polling failed' },
  ])('ends in error "$message" when the poll invocation fails', async ({ reason, message }) => {
    const t = setup();
    await t.signIn();
    t.rpc.pollDeviceAuthStatus.mockRejectedValueOnce(reason);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(t.status()).toEqual({ type: 'error', message });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.rpc.pollDeviceAuthStatus).toHaveBeenCalledTimes(1);
  });
});

describe('stopping', () => {
  it('signing out stops the poll timer: no poll follows', async () => {
    const t = setup();
    await t.signIn();
    await vi.advanceTimersByTimeAsync(3_000);
    await t.controller.signOut();
    expect(t.status()).toEqual({ type: 'idle' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.rpc.pollDeviceAuthStatus).not.toHaveBeenCalled();
    expect(t.rpc.signOut).toHaveBeenCalledTimes(1);
  });

  it('drops the answer of a poll that was out when the user signed out', async () => {
    const t = setup();
    await t.signIn();
    const answer = deferred<DeviceAuthStatus>();
    t.rpc.pollDeviceAuthStatus.mockReturnValueOnce(answer.promise);
    await vi.advanceTimersByTimeAsync(5_000);
    await t.controller.signOut();
    answer.resolve({ status: 'pending' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.status()).toEqual({ type: 'idle' });
    expect(t.rpc.pollDeviceAuthStatus).toHaveBeenCalledTimes(1);
  });

  it.each([
    { user: USER, expected: { type: 'authorized', user: USER } },
    { user: null, expected: { type: 'idle' } },
  ])('a session event ($expected.type) stops the poll', async ({ user, expected }) => {
    const t = setup();
    await t.signIn();
    t.emitSession(user);
    expect(t.status()).toEqual(expected);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.rpc.pollDeviceAuthStatus).not.toHaveBeenCalled();
  });

  it('a device code that arrives after a session event is dropped', async () => {
    const t = setup();
    const answer = deferred<DeviceCodeResponse>();
    t.rpc.requestDeviceCode.mockReturnValueOnce(answer.promise);
    const started = t.controller.startAuth();
    t.emitSession(USER);
    answer.resolve(CODE);
    await started;
    expect(t.status()).toEqual({ type: 'authorized', user: USER });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.rpc.pollDeviceAuthStatus).not.toHaveBeenCalled();
  });
});
