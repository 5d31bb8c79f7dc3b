// Serves the page from its sources with Vite's dev server and drives it in Debian's chromium
// through playwright-core. No browser is downloaded: CHROMIUM names the executable, by default
// /usr/bin/chromium.

import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { createServer, type ViteDevServer } from 'vite';

const uiRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

/** Screenshots and rendered rasters that a test writes for a person to look at. */
export const outputDir = join(uiRoot, 'test-results');

export interface PageHarness {
  /** The dev server's origin, e.g. http://127.0.0.1:41234 */
  origin: string;
  browser: Browser;
  /** A fresh browser context and page at `path` (default: the page's index.html). */
  open(options?: { path?: string; viewport?: { width: number; height: number }; initScript?: string }): Promise<{ context: BrowserContext; page: Page }>;
  close(): Promise<void>;
}

export async function startHarness(): Promise<PageHarness> {
  const server: ViteDevServer = await createServer({
    root: uiRoot,
    configFile: join(uiRoot, 'vite.config.ts'),
    logLevel: 'error',
    server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: false },
  });
  await server.listen();
  const address = server.httpServer?.address();
  if (!address || typeof address === 'string') throw new Error('the dev server has no TCP address');
  const origin = `http://127.0.0.1:${address.port}`;

  let browser: Browser;
  try {
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
      // Root in CI has no user namespace sandbox to offer.
      args: ['--no-sandbox', '--font-render-hinting=none'],
    });
  } catch (error) {
    await server.close();
    throw error;
  }

  return {
    origin,
    browser,
    async open({ path = '/', viewport = { width: 800, height: 780 }, initScript } = {}) {
      const context = await browser.newContext({ viewport, locale: 'en-US', timezoneId: 'UTC' });
      if (initScript) await context.addInitScript(initScript);
      const page = await context.newPage();
      await page.goto(origin + path);
      return { context, page };
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

/** The path of an output file, its folder created. */
export function outputPath(name: string): string {
  mkdirSync(outputDir, { recursive: true });
  return join(outputDir, name);
}
