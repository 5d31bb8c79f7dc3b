// A stand-in for the shell's bridge, injected before the page's scripts. `invoke` answers from a
// per-test script (command -> answer, or a list of answers used in turn, the last one repeating)
// and records every call; `listen` keeps the handlers so that the test can emit events. An
// answer can be held back until the test releases it, to look at the page while a call is out.

import type { Page } from 'playwright-core';

export type StubAnswer = { value: unknown } | { error: string } | { hold: true };
export type StubScript = Record<string, StubAnswer | StubAnswer[]>;

export interface StubCall {
  command: string;
  args: Record<string, unknown>;
}

/** A signed-out agent with no printers: what every test starts from unless it says otherwise. */
export const SIGNED_OUT: StubScript = {
  get_session: { value: null },
  get_connection_status: { value: { status: 'disconnected' } },
  get_printers: { value: [] },
  get_auto_start_enabled: { value: false },
  get_selected_organization: { value: null },
  get_organizations: { value: [] },
  sign_out: { value: null },
  clear_selected_organization: { value: null },
  reconnect_realtime: { value: null },
  open_external_url: { value: null },
};

export const USER = { id: 'u1', name: 'sokha Chan', email: 'sokha@example.test' };
export const ORGANIZATIONS = [
  { id: 'o1', name: 'kampot Kitchen', slug: 'kampot-kitchen' },
  { id: 'o2', name: 'Riverside Bar and Grill of the Old Market Quarter', slug: 'riverside-bar-and-grill-old-market-quarter' },
];

/** Signed in with the first organization selected. */
export const SIGNED_IN: StubScript = {
  ...SIGNED_OUT,
  get_session: { value: USER },
  get_selected_organization: { value: ORGANIZATIONS[0] },
  get_organizations: { value: ORGANIZATIONS },
};

/** Printer records as `get_printers` gives them. */
/** Printer records as `get_printers` answers them; a name alone is an idle printer. */
export function printers(...entries: (string | { name: string; state: string })[]) {
  return entries.map((entry, index) => {
    const { name, state } = typeof entry === 'string' ? { name: entry, state: 'idle' } : entry;
    return {
      name,
      systemName: name,
      driverName: 'Generic',
      uri: '',
      portName: `USB00${index + 1}`,
      processor: 'winprint',
      dataType: 'RAW',
      description: '',
      location: '',
      isDefault: index === 0,
      isShared: false,
      state,
      stateReasons: [state === 'paused' ? 'paused' : 'none'],
    };
  });
}

const stubSource = String.raw`
(function (script) {
  const calls = [];
  const handlers = {};
  const held = {};
  const used = {};
  const consoleLines = [];
  // The page's console lines, recorded from the start: the harness opens the page before a
  // test could attach a listener.
  for (const level of ['log', 'warn', 'error']) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      consoleLines.push(args.map((arg) => (arg instanceof Error ? 'Error: ' + arg.message : typeof arg === 'string' ? arg : JSON.stringify(arg))).join(' '));
      original(...args);
    };
  }
  const next = (command) => {
    const entry = script[command];
    if (entry === undefined) return undefined;
    if (!Array.isArray(entry)) return entry;
    const index = Math.min(used[command] = (used[command] ?? -1) + 1, entry.length - 1);
    return entry[index];
  };
  const settle = (answer) => ('error' in answer ? Promise.reject(answer.error) : Promise.resolve(answer.value));
  window.__STUB__ = {
    calls,
    consoleLines,
    setScript(changes) {
      for (const [command, entry] of Object.entries(changes)) {
        script[command] = entry;
        delete used[command];
      }
    },
    emit(event, payload) {
      for (const handler of handlers[event] ?? []) handler(JSON.parse(JSON.stringify(payload)));
    },
    release(command, answer) {
      const waiting = (held[command] ?? []).shift();
      if (!waiting) throw new Error('no held call of ' + command);
      waiting(answer);
    },
    heldCount: (command) => (held[command] ?? []).length,
    listening: (event) => (handlers[event] ?? []).length,
  };
  window.__TAVREL__ = {
    invoke(command, args) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
      const answer = next(command);
      if (answer === undefined) return Promise.reject('Command ' + command + ' not found');
      if (answer.hold) return new Promise((resolve) => (held[command] ??= []).push(resolve)).then(settle);
      return settle(answer);
    },
    listen(event, handler) {
      const answer = next('listen:' + event);
      if (answer && 'error' in answer) return Promise.reject(answer.error);
      (handlers[event] ??= []).push(handler);
      return Promise.resolve(() => Promise.resolve());
    },
  };
})`;

/** The init script that installs the stand-in with `script`. A listen can be refused with `"listen:<event>": { error }`. */
export function bridgeStub(script: StubScript): string {
  return `${stubSource}(${JSON.stringify(script)});`;
}

interface StubControl {
  calls: StubCall[];
  consoleLines: string[];
  setScript(changes: StubScript): void;
  emit(event: string, payload: unknown): void;
  release(command: string, answer: StubAnswer): void;
  heldCount(command: string): number;
  listening(event: string): number;
}
type StubWindow = { __STUB__: StubControl };

/** The calls the page made so far, of `command` only when given. */
export async function stubCalls(page: Page, command?: string): Promise<StubCall[]> {
  const calls = await page.evaluate(() => (window as unknown as StubWindow).__STUB__.calls);
  return command === undefined ? calls : calls.filter((call) => call.command === command);
}

/** Changes the answers of some commands from now on. */
export async function setStubScript(page: Page, changes: StubScript): Promise<void> {
  await page.evaluate((value) => (window as unknown as StubWindow).__STUB__.setScript(value), changes);
}

/** Emits a native event to every listener the page made for it, once the page listens. */
export async function emitEvent(page: Page, event: string, payload: unknown): Promise<void> {
  await page.waitForFunction((name) => (window as unknown as StubWindow).__STUB__.listening(name) > 0, event);
  await page.evaluate(([name, value]) => (window as unknown as StubWindow).__STUB__.emit(name, value), [event, payload] as const);
}

/** Answers the oldest held call of `command`, once there is one. */
export async function releaseCall(page: Page, command: string, answer: StubAnswer): Promise<void> {
  await page.waitForFunction((name) => (window as unknown as StubWindow).__STUB__.heldCount(name) > 0, command);
  await page.evaluate(([name, value]) => (window as unknown as StubWindow).__STUB__.release(name, value), [command, answer] as const);
}

/** The page's console lines so far (log, warn and error), each argument as text. */
export async function consoleLines(page: Page): Promise<string[]> {
  return page.evaluate(() => [...(window as unknown as StubWindow).__STUB__.consoleLines]);
}
