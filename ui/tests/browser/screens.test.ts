// The page's screens in chromium, against a stand-in bridge scripted per test (bridge-stub.ts).
// Screenshots land in test-results/ for a person to look at.

import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import {
  bridgeStub,
  consoleLines,
  emitEvent,
  ORGANIZATIONS,
  printers,
  releaseCall,
  setStubScript,
  SIGNED_IN,
  SIGNED_OUT,
  stubCalls,
  USER,
  type StubScript,
} from './bridge-stub';
import { outputPath, startHarness, type PageHarness } from './harness';

let harness: PageHarness;
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  harness = await startHarness();
});
afterEach(async () => {
  await Promise.all(contexts.splice(0).map((context) => context.close()));
});
afterAll(async () => {
  await harness?.close();
});

async function openPage(script: StubScript, viewport = { width: 800, height: 780 }): Promise<Page> {
  const { context, page } = await harness.open({ path: '/', viewport, initScript: bridgeStub(script) });
  contexts.push(context);
  return page;
}

const DEVICE_CODE = {
  userCode: 'WDJBMJHT',
  verificationUri: 'https://accounts.tavrel.example/device',
  verificationUriWithRedirect: 'https://accounts.tavrel.example/device?user_code=WDJBMJHT&redirect_uri=tavrelptc%3A%2F%2Fauth',
  deviceCode: 'dc-1',
  // Seconds; short so that the polls of a test come quickly.
  interval: 0.2,
};

/** The toast texts on screen, newest first. */
async function toastTexts(page: Page): Promise<string[]> {
  return page.locator('[data-sonner-toast] [data-title]').allInnerTexts();
}

async function expectToast(page: Page, text: string, type?: string): Promise<void> {
  const toast = page.locator('[data-sonner-toast]', { has: page.locator('[data-title]', { hasText: text }) }).first();
  await toast.waitFor({ timeout: 5_000 }).catch(async () => {
    throw new Error(`expected a toast "${text}"; toasts shown: ${JSON.stringify(await toastTexts(page))}`);
  });
  if (type !== undefined) expect(await toast.getAttribute('data-type'), `type of the toast "${text}"`).toBe(type);
}

/** Waits until the toasts have stopped moving (sonner animates them in and restacks them). */
async function toastsSettled(page: Page): Promise<void> {
  await page.waitForFunction(
    () => {
      const tops = [...document.querySelectorAll('[data-sonner-toast]')].map((toast) => toast.getBoundingClientRect().top).join();
      const memory = window as unknown as { lastToastTops?: string };
      const settled = tops !== '' && memory.lastToastTops === tops;
      memory.lastToastTops = tops;
      return settled;
    },
    undefined,
    { polling: 150 },
  );
}

describe('sign-in', () => {
  test('a spinner in the light palette until the session answers, then the sign-in screen', async () => {
    const page = await openPage({ ...SIGNED_OUT, get_session: { hold: true } });
    const spinner = page.getByRole('status', { name: 'Loading' });
    await spinner.waitFor();
    expect(await page.locator('.dark').count(), 'dark roots while loading').toBe(0);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('oklch(1 0 0)');

    await releaseCall(page, 'get_session', { value: null });
    await page.getByRole('button', { name: 'Sign In' }).waitFor();
    expect(await page.locator('main.dark').innerText()).toContain('Sign in to access your printers and manage print jobs.');
    expect(await page.getByRole('heading', { name: 'Tavrel Printer Client' }).count()).toBe(1);
    expect(await stubCalls(page, 'get_session')).toEqual([{ command: 'get_session', args: {} }]);
    await page.screenshot({ path: outputPath('screens-sign-in.png') });
  });

  test('Sign In asks for a code, opens the browser and shows the code', async () => {
    const page = await openPage({
      ...SIGNED_OUT,
      request_device_code: { hold: true },
      poll_device_auth_status: [
        { value: { status: 'pending' } },
        { value: { status: 'error', error: 'Invalid device code' } },
        { hold: true },
      ],
    });
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.origin });
    await page.getByRole('button', { name: 'Sign In' }).click();
    await page.getByText('Requesting device code...').waitFor();
    await releaseCall(page, 'request_device_code', { value: DEVICE_CODE });

    await page.getByRole('heading', { name: 'Authorize Device' }).waitFor();
    expect(await stubCalls(page, 'open_external_url')).toEqual([
      { command: 'open_external_url', args: { url: DEVICE_CODE.verificationUriWithRedirect } },
    ]);
    expect(await page.getByTestId('user-code').innerText()).toBe('WDJB-MJHT');
    await page.getByText("We've opened your browser. Complete sign-in there to continue.").waitFor();
    await page.getByText(DEVICE_CODE.verificationUri, { exact: true }).waitFor();

    // The second poll answers a retryable error: the count shows, and the polls go on.
    await page.getByText('(Retry 1/3)').waitFor();
    await page.waitForFunction(() => (window as unknown as { __STUB__: { heldCount(c: string): number } }).__STUB__.heldCount('poll_device_auth_status') > 0);
    expect((await stubCalls(page, 'poll_device_auth_status')).map((call) => call.args)).toEqual(
      Array.from({ length: 3 }, () => ({ deviceCode: 'dc-1' })),
    );
    expect(await consoleLines(page)).toContain('[DeviceAuth] Retryable error: Invalid device code, retry 1/3');

    await page.getByRole('button', { name: 'Copy Code' }).click();
    await page.getByRole('button', { name: 'Copied!' }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('WDJBMJHT');
    await page.mouse.move(0, 0);
    await page.screenshot({ path: outputPath('screens-device-code.png') });
    // The mark goes back after 2 s.
    await page.getByRole('button', { name: 'Copy Code' }).waitFor({ timeout: 4_000 });
  });
});

describe('sign-in outcomes', () => {
  test.each([
    { answer: { status: 'denied' }, title: 'Access Denied', text: 'Access was denied. Please try again.' },
    { answer: { status: 'expired' }, title: 'Code Expired', text: 'The code has expired. Please try again.' },
    { answer: { status: 'error', error: 'Device flow is disabled for this client' }, title: 'Error', text: 'Device flow is disabled for this client' },
  ])('a poll answering $answer.status shows "$title" and Try Again starts over', async ({ answer, title, text }) => {
    const page = await openPage({
      ...SIGNED_OUT,
      request_device_code: { value: DEVICE_CODE },
      poll_device_auth_status: { value: answer },
    });
    await page.getByRole('button', { name: 'Sign In' }).click();
    await page.getByRole('heading', { name: title }).waitFor();
    await page.getByText(text, { exact: true }).waitFor();
    if (title === 'Error') await page.screenshot({ path: outputPath('screens-sign-in-error.png') });

    await setStubScript(page, { request_device_code: { hold: true } });
    await page.getByRole('button', { name: 'Try Again' }).click();
    await page.getByText('Requesting device code...').waitFor();
    expect(await stubCalls(page, 'request_device_code')).toHaveLength(2);
  });

  test('a failing device-code request shows its text; a browser that does not open leaves out the notice', async () => {
    const page = await openPage({
      ...SIGNED_OUT,
      request_device_code: [{ error: 'API_URL is not configured' }, { value: DEVICE_CODE }],
      open_external_url: { error: 'Refusing to open file URL' },
      poll_device_auth_status: { hold: true },
    });
    await page.getByRole('button', { name: 'Sign In' }).click();
    await page.getByRole('heading', { name: 'Error' }).waitFor();
    await page.getByText('API_URL is not configured', { exact: true }).waitFor();

    await page.getByRole('button', { name: 'Try Again' }).click();
    await page.getByRole('heading', { name: 'Authorize Device' }).waitFor();
    expect(await page.getByText("We've opened your browser", { exact: false }).count()).toBe(0);
  });
});

describe('organization choice', () => {
  const signedInWithout: StubScript = { ...SIGNED_IN, get_selected_organization: { value: null } };

  test('lists the organizations in order and a press selects one', async () => {
    const page = await openPage({ ...signedInWithout, set_selected_organization: { value: ORGANIZATIONS[1] } });
    await page.getByRole('heading', { name: 'Select Organization' }).waitFor();
    await page.getByText('Choose the organization you want to use with this printer client.').waitFor();
    const choices = page.getByRole('list', { name: 'Organizations' }).getByRole('button');
    expect(await choices.allInnerTexts()).toEqual([
      'K\nkampot Kitchen\nkampot-kitchen',
      'R\nRiverside Bar and Grill of the Old Market Quarter\nriverside-bar-and-grill-old-market-quarter',
    ]);
    await page.screenshot({ path: outputPath('screens-organization-choice.png') });

    await choices.nth(1).click();
    await page.getByRole('heading', { name: 'Control Panel' }).waitFor();
    expect(await stubCalls(page, 'set_selected_organization')).toEqual([
      { command: 'set_selected_organization', args: { organizationId: 'o2' } },
    ]);
  });

  test('shows the empty notice, and the error box when loading fails; Refresh loads again', async () => {
    const page = await openPage({
      ...signedInWithout,
      get_organizations: [{ value: [] }, { error: 'Failed to fetch organizations' }, { value: ORGANIZATIONS }],
    });
    await page.getByText('No organizations found.').waitFor();
    await page.getByText('Make sure your account is a member of at least one organization.').waitFor();

    await page.getByRole('button', { name: 'Refresh' }).click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.innerText()).toBe('Failed to fetch organizations');
    await page.screenshot({ path: outputPath('screens-organization-error.png') });

    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.getByRole('button', { name: /kampot Kitchen/ }).waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(await stubCalls(page, 'get_organizations')).toHaveLength(3);
  });

  test('a failed selection keeps the picker with the message', async () => {
    const page = await openPage({ ...signedInWithout, set_selected_organization: { error: 'Organization is archived' } });
    await page.getByRole('button', { name: /kampot Kitchen/ }).click();
    await page.getByRole('alert').waitFor();
    expect(await page.getByRole('alert').innerText()).toBe('Organization is archived');
    expect(await page.getByRole('heading', { name: 'Select Organization' }).count()).toBe(1);
  });
});

describe('control panel', () => {
  test.each([
    { names: [], subtitle: '0 printers connected', figures: ['0', '—', '—'] },
    { names: ['Front Desk'], subtitle: '1 printer connected', figures: ['1', '1', '—'] },
    { names: ['Front Desk', 'Kitchen Epson TM-T20III with an unusually long queue name for a printer'], subtitle: '2 printers connected', figures: ['2', '2', '—'] },
  ])('with $names.length printers: "$subtitle"', async ({ names, subtitle, figures }) => {
    const page = await openPage({ ...SIGNED_IN, get_printers: { value: printers(...names) } });
    await page.getByRole('heading', { name: 'Control Panel' }).waitFor();
    await page.getByText(subtitle, { exact: true }).waitFor();
    const figureTexts = await page.getByTestId('figure').allInnerTexts();
    expect(figureTexts.map((text) => text.split('\n')[0])).toEqual(figures);
    expect(figureTexts.map((text) => text.split('\n')[1])).toEqual(['Printers', 'Online', 'Active Job']);

    const printTests = page.getByRole('heading', { name: 'Print Tests' });
    if (names.length === 0) {
      await page.getByText('No printers detected').waitFor();
      await page.getByText('Connect a printer and refresh to see it here.').waitFor();
      expect(await printTests.count(), 'print tests without printers').toBe(0);
    } else {
      const rows = page.getByRole('list', { name: 'Printer list' }).getByRole('listitem');
      expect(await rows.allInnerTexts()).toEqual(names.map((name) => `${name}\nIDLE`));
      await printTests.waitFor();
    }
    if (names.length === 2) await page.screenshot({ path: outputPath('screens-control-panel.png'), fullPage: true });
    if (names.length === 0) await page.screenshot({ path: outputPath('screens-control-panel-empty.png') });
  });

  test('each printer shows its own state and dot; Online counts the ready ones', async () => {
    const listed = printers(
      { name: 'Front Desk', state: 'idle' },
      { name: 'Kitchen', state: 'paused' },
      { name: 'Bar', state: 'offline' },
      { name: 'Patio', state: 'printing' },
      { name: 'Cellar', state: 'unknown' },
    );
    const page = await openPage({ ...SIGNED_IN, get_printers: { value: listed } });
    const rows = page.getByRole('list', { name: 'Printer list' }).getByRole('listitem');
    await rows.first().waitFor();
    expect(await rows.allInnerTexts()).toEqual(['Front Desk\nIDLE', 'Kitchen\nPAUSED', 'Bar\nOFFLINE', 'Patio\nPRINTING', 'Cellar\nUNKNOWN']);
    const dots = await rows.evaluateAll((items) =>
      items.map((item) => {
        const dot = item.querySelector('[data-state]') as HTMLElement;
        return { state: dot.dataset.state ?? '', colour: getComputedStyle(dot).backgroundColor };
      }),
    );
    expect(dots.map((dot) => dot.state)).toEqual(['idle', 'paused', 'offline', 'printing', 'unknown']);
    // Ready printers share one colour; the others differ from it.
    const [idle, paused, offline, printing, unknown] = dots.map((dot) => dot.colour);
    expect(printing).toBe(idle);
    expect([paused, offline, unknown].filter((colour) => colour === idle), 'not-ready dots in the ready colour').toEqual([]);
    const figureTexts = await page.getByTestId('figure').allInnerTexts();
    expect(figureTexts.map((text) => text.split('\n')[0])).toEqual(['5', '2', '—']);
    await page.screenshot({ path: outputPath('screens-printer-states.png'), fullPage: true });
  });

  test('Sync Printers reports each answer and marks a rate limit until the next answer', async () => {
    const page = await openPage({
      ...SIGNED_IN,
      sync_printers: [
        { value: { success: true, synced: 3, failed: 0 } },
        { value: { success: false, synced: 0, failed: 2 } },
        { value: { success: false, synced: 0, failed: 0, rateLimited: true, retryAfter: 12 } },
        { value: { success: true, synced: 0, failed: 0 } },
        { error: 'Not authenticated' },
      ],
    });
    const sync = page.getByRole('button', { name: 'Sync Printers' });
    const mark = page.locator('main').getByText('Rate limited — try again later');

    await sync.click();
    await expectToast(page, 'Sync complete: Synced 3', 'success');
    await sync.click();
    await expectToast(page, 'Sync complete: Failed 2', 'success');
    await sync.click();
    await expectToast(page, 'Rate limited — try again later', 'success');
    await mark.waitFor();
    expect(await mark.evaluate((element) => getComputedStyle(element).color)).toMatch(/^oklch\(0\.7/);
    await toastsSettled(page);
    await page.screenshot({ path: outputPath('screens-rate-limited.png') });
    await sync.click();
    await expectToast(page, 'No printers to sync', 'success');
    await mark.waitFor({ state: 'detached' });
    await sync.click();
    await expectToast(page, 'Failed to sync printers', 'error');
    expect(await consoleLines(page)).toContain('Failed to sync printers: Error: Not authenticated');
    // The list is not reloaded by a sync: one get_printers at sign-in only.
    expect(await stubCalls(page, 'get_printers')).toHaveLength(1);
  });

  test('a held sync shows its loading toast', async () => {
    const page = await openPage({ ...SIGNED_IN, sync_printers: { hold: true } });
    await page.getByRole('button', { name: 'Sync Printers' }).click();
    await expectToast(page, 'Syncing printers...', 'loading');
    await releaseCall(page, 'sync_printers', { value: { success: true, synced: 1, failed: 0 } });
    await expectToast(page, 'Sync complete: Synced 1', 'success');
    expect(await toastTexts(page)).not.toContain('Syncing printers...');
  });

  test('Refresh counts the printers, reloads the list and reports it', async () => {
    const page = await openPage({
      ...SIGNED_IN,
      get_printers: [{ value: [] }, { hold: true }, { value: printers('Front Desk', 'Bar') }, { error: 'spooler stopped' }],
    });
    await page.getByText('No printers detected').waitFor();
    await page.getByRole('button', { name: 'Refresh' }).click();
    await expectToast(page, 'Refreshing printers...', 'loading');
    await releaseCall(page, 'get_printers', { value: printers('Front Desk') });
    // The toast counts the first answer; the list shows the reload.
    await expectToast(page, 'Found 1 printer', 'success');
    await page.getByText('2 printers connected', { exact: true }).waitFor();
    expect(await stubCalls(page, 'get_printers')).toHaveLength(3);

    await page.getByRole('button', { name: 'Refresh' }).click();
    await expectToast(page, 'Failed to refresh printers', 'error');
    expect(await consoleLines(page)).toContain('Failed to refresh printers: Error: spooler stopped');
  });

  test('print tests send a fresh payload per type and report the outcome', async () => {
    const page = await openPage({
      ...SIGNED_IN,
      get_printers: { value: printers('Front Desk') },
      print_test_page: [{ value: null }, { error: 'No default printer' }],
    });
    await page.getByRole('button', { name: /Receipt\s*Test receipt/ }).click();
    await expectToast(page, 'Test receipt sent to printer', 'success');
    await page.getByRole('button', { name: /Ticket\s*Kitchen/ }).click();
    await expectToast(page, 'Failed to print ticket', 'error');

    const sent = (await stubCalls(page, 'print_test_page')).map((call) => call.args['data'] as { type: string; payload: Record<string, unknown> });
    expect(sent.map((data) => data.type)).toEqual(['receipt', 'ticket']);
    expect(sent[0]?.payload).toMatchObject({ header: { businessName: 'Tavrel Test Receipt' }, totalUsd: 12.65 });
    expect(sent[1]?.payload).toMatchObject({ station: 'kitchen' });
    expect(await consoleLines(page)).toContain('Print test ticket failed: Error: No default printer');
  });

  test('the launch-on-startup switch flips at once, stays inert while changing, and returns on failure', async () => {
    const page = await openPage({
      ...SIGNED_IN,
      set_auto_start: [{ hold: true }, { error: 'Cannot write the autostart entry' }],
    });
    const toggle = page.getByRole('switch', { name: 'Launch on startup' });
    await toggle.waitFor();
    await page.getByText('Automatically start when you log in').waitFor();
    expect(await toggle.getAttribute('aria-checked')).toBe('false');

    await toggle.click();
    expect(await toggle.getAttribute('aria-checked')).toBe('true');
    expect(await toggle.isDisabled(), 'inert while the change is out').toBe(true);
    await releaseCall(page, 'set_auto_start', { value: null });
    await expectToast(page, 'Launch on startup enabled', 'success');
    await page.waitForFunction(() => !document.querySelector<HTMLButtonElement>('[role=switch]')?.disabled);

    await toggle.click();
    await expectToast(page, 'Failed to update startup setting', 'error');
    expect(await toggle.getAttribute('aria-checked'), 'back to where it was before the press').toBe('true');
    expect(await toggle.isDisabled()).toBe(false);
    expect(await consoleLines(page)).toContain('Failed to set auto-start: Error: Cannot write the autostart entry');
    expect((await stubCalls(page, 'set_auto_start')).map((call) => call.args)).toEqual([{ enabled: true }, { enabled: false }]);
  });

  test.each([
    { what: 'a failing query', answer: { error: 'no autostart support' } },
    { what: 'an unanswered query', answer: { hold: true } },
  ] as const)('the launch-on-startup card is absent after $what', async ({ answer }) => {
    const page = await openPage({ ...SIGNED_IN, get_auto_start_enabled: answer });
    await page.getByRole('heading', { name: 'Control Panel' }).waitFor();
    if ('error' in answer) {
      await page.waitForFunction(() =>
        (window as unknown as { __STUB__: { consoleLines: string[] } }).__STUB__.consoleLines.some((line) => line.startsWith('Failed to get auto-start setting:')),
      );
    }
    expect(await stubCalls(page, 'get_auto_start_enabled')).toHaveLength(1);
    expect(await page.getByText('Launch on startup').count()).toBe(0);
    expect(await page.getByRole('switch').count()).toBe(0);
  });
});

describe('header', () => {
  test('shows the logo, the organization and the user; Change returns to the picker without signing out', async () => {
    const page = await openPage(SIGNED_IN);
    const header = page.locator('header');
    await header.waitFor();
    const logo = header.getByRole('img', { name: 'Tavrel' });
    expect(await logo.evaluate((image: HTMLImageElement) => [image.complete && image.naturalWidth > 0, image.getBoundingClientRect().width])).toEqual([true, 28]);
    expect(await header.innerText()).toMatch(/Tavrel Printers[\s\S]*Offline[\s\S]*K\s*kampot Kitchen\s*Change[\s\S]*S\s*sokha Chan[\s\S]*Sign out/);
    expect(await header.evaluate((element) => [getComputedStyle(element).position, element.getBoundingClientRect().height])).toEqual(['fixed', 56]);

    await header.getByRole('button', { name: 'Change' }).click();
    await page.getByRole('heading', { name: 'Select Organization' }).waitFor();
    expect(await stubCalls(page, 'clear_selected_organization')).toHaveLength(1);
    expect(await stubCalls(page, 'sign_out')).toHaveLength(0);
  });

  test.each([
    { status: 'connected', label: 'Live', dot: 'bg-emerald-500', pulse: false, retry: false },
    { status: 'connecting', label: 'Connecting', dot: 'bg-amber-500', pulse: true, retry: false },
    { status: 'disconnected', label: 'Offline', dot: 'bg-slate-500', pulse: false, retry: true },
    { status: 'error', label: 'Error', dot: 'bg-rose-500', pulse: false, retry: true },
  ])('status $status shows "$label", Retry $retry', async ({ status, label, dot, pulse, retry }) => {
    const other = status === 'connected' ? 'error' : 'connected';
    // The event comes before the start-up answer, which says something else; the event wins.
    const page = await openPage({ ...SIGNED_IN, get_connection_status: { hold: true } });
    const indicator = page.getByTestId('connection-indicator');
    await indicator.waitFor();
    await emitEvent(page, 'connectionStatusChanged', { status });
    await releaseCall(page, 'get_connection_status', { value: { status: other } });
    await indicator.getByText(label, { exact: true }).waitFor();
    const dotClass = await indicator.locator('span').first().getAttribute('class');
    expect(dotClass).toContain(dot);
    expect(dotClass?.includes('animate-pulse')).toBe(pulse);

    const button = indicator.getByRole('button', { name: 'Retry' });
    expect(await button.count()).toBe(retry ? 1 : 0);
    if (retry) {
      expect(await button.getAttribute('title')).toBe('Retry connection');
      await button.click();
      await page.waitForFunction(() =>
        (window as unknown as { __STUB__: { calls: { command: string }[] } }).__STUB__.calls.some((call) => call.command === 'reconnect_realtime'),
      );
    }
  });

  test('a narrow window hides the indicator and the account block but keeps the title and Sign out', async () => {
    const page = await openPage(SIGNED_IN, { width: 600, height: 700 });
    await page.getByRole('heading', { name: 'Control Panel' }).waitFor();
    expect(await page.getByTestId('connection-indicator').isVisible()).toBe(false);
    expect(await page.getByTestId('account-block').isVisible()).toBe(false);
    expect(await page.getByRole('img', { name: 'Tavrel' }).isVisible()).toBe(true);
    expect(await page.getByText('Tavrel Printers').isVisible()).toBe(true);
    expect(await page.getByRole('button', { name: 'Sign out' }).isVisible()).toBe(true);
    await page.screenshot({ path: outputPath('screens-control-panel-narrow.png') });
  });

  test('Sign out goes back to the sign-in screen and tells the agent', async () => {
    const page = await openPage(SIGNED_IN);
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('button', { name: 'Sign In' }).waitFor();
    expect(await stubCalls(page, 'sign_out')).toEqual([{ command: 'sign_out', args: {} }]);
  });

  test('a session event signs in and out', async () => {
    const page = await openPage({ ...SIGNED_OUT, get_selected_organization: { value: ORGANIZATIONS[0] }, get_organizations: { value: ORGANIZATIONS } });
    await page.getByRole('button', { name: 'Sign In' }).waitFor();
    await emitEvent(page, 'sessionChanged', { user: { email: USER.email, id: USER.id, name: USER.name } });
    await page.getByRole('heading', { name: 'Control Panel' }).waitFor();
    expect(await page.locator('header').innerText()).toContain('sokha Chan');
    await emitEvent(page, 'sessionChanged', { user: null });
    await page.getByRole('button', { name: 'Sign In' }).waitFor();
  });
});

describe('motion', () => {
  // The agent sits on one of these screens for hours, on machines that draw every frame of an
  // animation in software. What moves must say that something has just begun and then stop by
  // itself; an animation that never ends costs a core for as long as the screen is shown.
  interface Moving {
    name: string;
    end: number | 'never';
  }

  /** The page's current animations (CSS animations and transitions), with their end times. */
  async function animations(page: Page): Promise<Moving[]> {
    return page.evaluate(() =>
      document.getAnimations().map((animation) => {
        const end = animation.effect?.getComputedTiming().endTime ?? 0;
        const name =
          animation instanceof CSSAnimation ? animation.animationName : animation instanceof CSSTransition ? `transition of ${animation.transitionProperty}` : 'script';
        const target = animation.effect instanceof KeyframeEffect ? animation.effect.target : null;
        return { name: `${name} on <${target?.tagName.toLowerCase() ?? '?'} class="${target?.getAttribute('class') ?? ''}">`, end: Number.isFinite(end) ? Number(end) : 'never' };
      }),
    );
  }

  /** The animation a shown element was given in its style, as its CSS says it. */
  async function styledAnimation(page: Page, selector: string): Promise<{ name: string; iterations: string }> {
    return page.locator(selector).first().evaluate((element) => {
      const style = getComputedStyle(element);
      return { name: style.animationName, iterations: style.animationIterationCount };
    });
  }

  const pulsing = { name: 'pulse', iterations: '3' };
  const spinning = { name: 'spin', iterations: '5' };
  const cases: { screen: string; script: StubScript; reach: (page: Page) => Promise<void>; moving?: { selector: string; animation: typeof pulsing } }[] = [
    {
      screen: 'the start-up spinner',
      script: { ...SIGNED_OUT, get_session: { hold: true } },
      reach: (page) => page.getByRole('status', { name: 'Loading' }).waitFor(),
      moving: { selector: '[role=status]', animation: spinning },
    },
    { screen: 'the sign-in screen', script: SIGNED_OUT, reach: (page) => page.getByRole('button', { name: 'Sign In' }).waitFor() },
    {
      screen: 'the request for a code',
      script: { ...SIGNED_OUT, request_device_code: { hold: true } },
      reach: async (page) => {
        await page.getByRole('button', { name: 'Sign In' }).click();
        await page.getByText('Requesting device code...').waitFor();
      },
      moving: { selector: 'main svg', animation: spinning },
    },
    {
      screen: 'the wait for authorization',
      script: { ...SIGNED_OUT, request_device_code: { value: DEVICE_CODE }, poll_device_auth_status: { value: { status: 'pending' } } },
      reach: async (page) => {
        await page.getByRole('button', { name: 'Sign In' }).click();
        await page.getByText('Waiting for authorization...').waitFor();
      },
      moving: { selector: 'p:has-text("Waiting for authorization") > span', animation: pulsing },
    },
    {
      screen: 'the organization choice',
      script: { ...SIGNED_IN, get_selected_organization: { value: null } },
      reach: (page) => page.getByRole('heading', { name: 'Select Organization' }).waitFor(),
    },
    {
      screen: 'the control panel, live, its printers idle',
      script: { ...SIGNED_IN, get_connection_status: { value: { status: 'connected' } }, get_printers: { value: printers('Front Desk', 'Bar') } },
      reach: (page) => page.getByTestId('connection-indicator').getByText('Live', { exact: true }).waitFor(),
    },
    {
      screen: 'the control panel while connecting',
      script: { ...SIGNED_IN, get_connection_status: { value: { status: 'connecting' } } },
      reach: (page) => page.getByTestId('connection-indicator').getByText('Connecting', { exact: true }).waitFor(),
      moving: { selector: '[data-testid=connection-indicator] > span', animation: pulsing },
    },
    {
      screen: 'the control panel with a printer printing',
      script: { ...SIGNED_IN, get_connection_status: { value: { status: 'connected' } }, get_printers: { value: printers({ name: 'Patio', state: 'printing' }) } },
      reach: (page) => page.getByRole('list', { name: 'Printer list' }).getByText('printing').waitFor(),
      moving: { selector: '[data-state=printing]', animation: pulsing },
    },
    {
      screen: 'a loading toast',
      script: { ...SIGNED_IN, get_connection_status: { value: { status: 'connected' } }, sync_printers: { hold: true } },
      reach: async (page) => {
        await page.getByRole('button', { name: 'Sync Printers' }).click();
        await expectToast(page, 'Syncing printers...', 'loading');
      },
      moving: { selector: '[data-sonner-toast] [data-icon] svg', animation: spinning },
    },
  ];

  test.each(cases)('$screen runs no endless animation, and what moves comes to rest', async ({ script, reach, moving }) => {
    const page = await openPage(script);
    await reach(page);
    const endless = (await animations(page)).filter((animation) => animation.end === 'never').map((animation) => animation.name);
    expect(endless, 'animations that never end').toEqual([]);
    if (moving) expect(await styledAnimation(page, moving.selector), `the animation of ${moving.selector}`).toEqual(moving.animation);

    // Played a hundred times faster, every animation of a screen left as it is ends within
    // moments: none starts again by itself.
    const devtools = await page.context().newCDPSession(page);
    await devtools.send('Animation.enable');
    await devtools.send('Animation.setPlaybackRate', { playbackRate: 100 });
    await page.waitForFunction(() => document.getAnimations().length === 0, undefined, { timeout: 10_000 }).catch(async () => {
      throw new Error(`animations still running: ${JSON.stringify(await animations(page))}`);
    });
  });
});

describe('printer fallback', () => {
  test('shows which printer was used instead, with a Sync Printers action', async () => {
    const page = await openPage({ ...SIGNED_IN, sync_printers: { error: 'No organization selected' } });
    await page.getByRole('heading', { name: 'Control Panel' }).waitFor();
    await emitEvent(page, 'printerFallback', { fallbackName: 'Default Printer', requestedName: 'Bar 1' });
    await expectToast(page, 'Printer "Bar 1" not found, using "Default Printer" instead', 'warning');
    const toast = page.locator('[data-sonner-toast]').first();
    expect(await toast.getAttribute('class')).toContain('cn-toast');
    expect(await toast.evaluate((element) => [getComputedStyle(element).backgroundColor, getComputedStyle(element).borderRadius])).toEqual([
      'oklch(0.205 0 0)',
      '10px',
    ]);
    await page.mouse.move(0, 700);
    await toastsSettled(page);
    await page.screenshot({ path: outputPath('screens-fallback-toast.png') });

    await toast.getByRole('button', { name: 'Sync Printers' }).click();
    await page.waitForFunction(() =>
      (window as unknown as { __STUB__: { consoleLines: string[] } }).__STUB__.consoleLines.includes('Failed to sync printers: Error: No organization selected'),
    );
    expect(await stubCalls(page, 'sync_printers')).toHaveLength(1);
    // Pressing the action closes the notice; a failed sync from it adds no toast.
    await page.locator('[data-sonner-toast]').first().waitFor({ state: 'detached' });
    expect(await toastTexts(page)).toEqual([]);
  });
});

describe('receipt preview', () => {
  test('opens from the control panel with the sample receipt', async () => {
    const page = await openPage(SIGNED_IN);
    await page.getByRole('button', { name: 'Show Receipt Preview' }).click();
    const preview = page.getByTestId('receipt-preview');
    await preview.waitFor();
    await page.getByRole('button', { name: 'Hide Receipt Preview' }).waitFor();

    const text = await preview.innerText();
    for (const line of [
      'កាហ្វេ TAVREL',
      'Receipt No\n#0042',
      'Order Type:\nDine In',
      'Table:\nតុ ៥',
      'Payment:\nCash',
      'Status:\nCompleted',
      'CUSTOMER',
      'Name:\nចន ដូ',
      'Phone:\n+៥៥ ១ ២៣៤ ៥៦៧៨',
      'ORDER ITEMS',
      'ត្រីអាំងប៊ឺរក្រូចឆ្មារ x2\n$17.00',
      '$8.50 × 2\n$17.00',
      'Size: ធំ (+$2.00 × 2)',
      'Modifier: ហិរបន្ថែម (+$0.50 × 2)',
      'បាយឆា x1\n$4.00',
      'Note: បន្លែសុទ្ធ',
      'Subtotal:\n$24.50',
      'Discount:\n-$1.50',
      'Service Charge:\n$2.45',
      'Tax:\n$2.55',
      'TOTAL:\n$28.00',
      'Thank you for your visit',
      'Please come again',
      'Powered by Tavrel',
    ]) {
      expect(text, `the preview's text should hold ${JSON.stringify(line)}`).toContain(line);
    }
    expect(text).toMatch(/Date\n\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}/);
    expect(await preview.locator('.receipt-header img').count(), 'no logo in the sample').toBe(0);
    const paper = preview.locator('.receipt-print');
    expect(await paper.evaluate((element) => [getComputedStyle(element).backgroundColor, Math.round(element.getBoundingClientRect().width)])).toEqual([
      'rgb(255, 255, 255)',
      Math.round((72 * 96) / 25.4),
    ]);
    await preview.scrollIntoViewIfNeeded();
    await page.screenshot({ path: outputPath('screens-receipt-preview.png') });

    await page.getByRole('button', { name: 'Hide Receipt Preview' }).click();
    await preview.waitFor({ state: 'detached' });
  });
});

describe('boot', () => {
  test('a print renderer that cannot start is logged and the screens still come up', async () => {
    const page = await openPage({ ...SIGNED_OUT, 'listen:printRender': { error: 'event not allowed' } });
    await page.getByRole('button', { name: 'Sign In' }).waitFor();
    expect(await consoleLines(page)).toContain('Failed to start print renderer: event not allowed');
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('en');
  });

  test('a listener that cannot be made is logged with the event name', async () => {
    const page = await openPage({ ...SIGNED_OUT, 'listen:sessionChanged': { error: 'event not allowed' } });
    await page.getByRole('button', { name: 'Sign In' }).waitFor();
    expect(await consoleLines(page)).toContain('Failed to listen for sessionChanged: event not allowed');
  });
});

describe('layout', () => {
  const LONG_USER = { id: 'u9', name: 'Sokha Chanthavong-Rithisak Kim', email: 'sokha.chanthavong@example.test' };
  const LONG_ORGANIZATION = { id: 'o9', name: 'Riverside Bar and Grill of the Old Market Quarter', slug: 'riverside-bar-and-grill-old-market-quarter' };
  // Longer than the header used to allow a name (about 20 characters), short enough for an 800 px window.
  const MEDIUM_ORGANIZATION = { id: 'o8', name: 'Kampot Pepper Café & Bakery', slug: 'kampot-pepper-cafe-and-bakery' };
  const SIZES = [
    { width: 800, height: 780 },
    // The narrowest window that still shows the whole header.
    { width: 640, height: 780 },
    { width: 360, height: 780 },
  ];

  /**
   * What is wrong with the layout on screen: elements that reach past the window's sides, text
   * cut with an ellipsis while a flex row around it (up to its button, row or header) has free
   * space, and elements of the header outside its bar.
   */
  async function layoutFaults(page: Page): Promise<string[]> {
    return page.evaluate(() => {
      const faults: string[] = [];
      const width = document.documentElement.clientWidth;
      const name = (element: Element) =>
        `<${element.tagName.toLowerCase()} class="${element.getAttribute('class') ?? ''}"> "${(element.textContent ?? '').slice(0, 40)}"`;
      const shown = (element: Element) => {
        const box = element.getBoundingClientRect();
        return box.width > 0 && box.height > 0 && getComputedStyle(element).visibility !== 'hidden';
      };
      if (document.documentElement.scrollWidth > width) faults.push(`the page scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);
      for (const element of document.body.querySelectorAll('*')) {
        if (!shown(element)) continue;
        const box = element.getBoundingClientRect();
        if (box.left < -0.5 || box.right > width + 0.5) faults.push(`${name(element)} spans ${box.left}..${box.right} of ${width}`);
      }

      // The free width of a flex row: its content box less its shown children (text runs among
      // them) and the gaps between them.
      const freeWidth = (row: Element) => {
        const style = getComputedStyle(row);
        const children = [...row.childNodes].flatMap((child) => {
          if (child instanceof Element) return shown(child) ? [child.getBoundingClientRect().width] : [];
          if (!child.textContent?.trim()) return [];
          const range = document.createRange();
          range.selectNode(child);
          return [range.getBoundingClientRect().width];
        });
        const used = children.reduce((sum, width) => sum + width, 0);
        const gap = parseFloat(style.columnGap) || 0;
        const content = row.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return content - used - gap * Math.max(children.length - 1, 0);
      };
      for (const element of document.body.querySelectorAll('*')) {
        if (!shown(element) || getComputedStyle(element).textOverflow !== 'ellipsis') continue;
        if (element.scrollWidth <= element.clientWidth) continue;
        const boundary = element.closest('button, li, header') ?? document.body;
        for (let row = element.parentElement; row; row = row.parentElement) {
          const style = getComputedStyle(row);
          if (style.display.endsWith('flex') && !style.flexDirection.startsWith('column')) {
            const free = freeWidth(row);
            if (free > 1) faults.push(`${name(element)} is cut while ${name(row)} has ${free.toFixed(1)} px free`);
          }
          if (row === boundary) break;
        }
      }

      const header = document.querySelector('header');
      if (header) {
        const bar = header.getBoundingClientRect();
        for (const element of header.querySelectorAll('*')) {
          if (!shown(element)) continue;
          const box = element.getBoundingClientRect();
          if (box.top < bar.top - 0.5 || box.bottom > bar.bottom + 0.5) faults.push(`${name(element)} leaves the header bar`);
        }
        for (const toast of document.querySelectorAll('[data-sonner-toast]')) {
          if (toast.getBoundingClientRect().top < bar.bottom) faults.push(`the toast ${name(toast)} covers the header`);
        }
      }
      return faults;
    });
  }

  async function expectSound(page: Page, label: string): Promise<void> {
    expect(await layoutFaults(page), label).toEqual([]);
  }

  test.each(SIZES)('the sign-in screens fit a window of $width × $height', async (viewport) => {
    const unbroken = 'https://accounts.tavrel.example/api/auth/device/token?client_id=tavrel-printer-client&grant_type=device_code';
    const page = await openPage(
      { ...SIGNED_OUT, request_device_code: { value: DEVICE_CODE }, poll_device_auth_status: [{ hold: true }, { value: { status: 'error', error: `Request failed: ${unbroken}` } }] },
      viewport,
    );
    await page.getByRole('button', { name: 'Sign In' }).waitFor();
    await expectSound(page, 'sign-in');
    await page.getByRole('button', { name: 'Sign In' }).click();
    await page.getByRole('heading', { name: 'Authorize Device' }).waitFor();
    await expectSound(page, 'device code');
    await releaseCall(page, 'poll_device_auth_status', { value: { status: 'error', error: `Request failed: ${unbroken}` } });
    await page.getByRole('heading', { name: 'Error' }).waitFor();
    await expectSound(page, 'sign-in error');
  });

  test.each(SIZES)('the organization picker fits a window of $width × $height with long names', async (viewport) => {
    const page = await openPage(
      {
        ...SIGNED_IN,
        get_session: { value: LONG_USER },
        get_selected_organization: { value: null },
        get_organizations: { value: [LONG_ORGANIZATION, MEDIUM_ORGANIZATION] },
        set_selected_organization: { error: 'Organization not found: org_riverside_bar_and_grill_of_the_old_market_quarter_0123456789' },
      },
      viewport,
    );
    await page.getByRole('heading', { name: 'Select Organization' }).waitFor();
    await expectSound(page, 'organization picker');
    await page.getByRole('button', { name: /Riverside Bar/ }).click();
    await page.getByRole('alert').waitFor();
    await expectSound(page, 'organization picker with an error');
    await page.screenshot({ path: outputPath(`layout-organizations-${viewport.width}.png`) });
  });

  test.each(SIZES)('the control panel fits a window of $width × $height while offline, with long names and a toast', async (viewport) => {
    const page = await openPage(
      {
        ...SIGNED_IN,
        get_session: { value: LONG_USER },
        get_selected_organization: { value: LONG_ORGANIZATION },
        get_organizations: { value: [LONG_ORGANIZATION, MEDIUM_ORGANIZATION] },
        get_printers: { value: printers('Kitchen Epson TM-T20III with an unusually long queue name for a printer', 'Bar') },
      },
      viewport,
    );
    await page.getByRole('heading', { name: 'Control Panel' }).waitFor();
    if (viewport.width >= 640) await page.getByTestId('connection-indicator').getByRole('button', { name: 'Retry' }).waitFor();
    await expectSound(page, 'control panel');

    await emitEvent(page, 'printerFallback', { fallbackName: 'Default Printer', requestedName: 'Bar 1' });
    await expectToast(page, 'Printer "Bar 1" not found, using "Default Printer" instead', 'warning');
    await page.mouse.move(0, viewport.height - 1);
    await toastsSettled(page);
    await expectSound(page, 'control panel with a toast');
    await page.screenshot({ path: outputPath(`layout-control-panel-${viewport.width}.png`) });

    await page.getByRole('button', { name: 'Show Receipt Preview' }).click();
    await page.getByTestId('receipt-preview').waitFor();
    await expectSound(page, 'receipt preview');
  });

  test('a name that fits beside the header\'s other parts is shown whole', async () => {
    // Live, without the Retry pill: the bar has room for a name of some 30 characters.
    const page = await openPage({ ...SIGNED_IN, get_selected_organization: { value: MEDIUM_ORGANIZATION }, get_connection_status: { value: { status: 'connected' } } });
    await page.getByTestId('connection-indicator').getByText('Live', { exact: true }).waitFor();
    const name = page.locator('header').getByText(MEDIUM_ORGANIZATION.name, { exact: true });
    expect(await name.evaluate((element) => [element.scrollWidth <= element.clientWidth, element.clientWidth > 160])).toEqual([true, true]);
    expect(await layoutFaults(page)).toEqual([]);
  });
});
