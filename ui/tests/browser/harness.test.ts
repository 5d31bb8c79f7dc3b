import { afterAll, beforeAll, expect, test } from 'vitest';
import { startHarness, type PageHarness } from './harness';

let harness: PageHarness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

test('the page loads in chromium from the dev server', async () => {
  const { context, page } = await harness.open({ path: '/index.html' });
  expect(await page.title()).toBe('Tavrel Printer Client');
  expect(await page.evaluate(() => typeof document.getElementById('root'))).toBe('object');
  await context.close();
});
