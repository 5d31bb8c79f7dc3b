// Helpers of the renderer's browser tests: the test page of the print modules, and reading back
// the rasters it answers.

import { writeFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { outputPath, type PageHarness } from './harness';
import { rasterToPng } from './png';

export const RENDER_PAGE = '/tests/browser/render-page.html';

/** A fresh page with `window.tavrelPrint` loaded. */
export async function openRenderPage(harness: PageHarness, initScript?: string) {
  const opened = await harness.open({ path: RENDER_PAGE, ...(initScript ? { initScript } : {}) });
  await opened.page.waitForFunction(() => window.tavrelPrint !== undefined);
  return opened;
}

export interface Raster {
  width: number;
  height: number;
  bytes: Buffer;
}

export function decodeRaster(result: { bitmapBase64: string; width: number; height: number }): Raster {
  return { width: result.width, height: result.height, bytes: Buffer.from(result.bitmapBase64, 'base64') };
}

/** The 72 bytes of row `r` (576 px). */
export function rasterRow(raster: Raster, r: number): number[] {
  const rowBytes = raster.width / 8;
  return Array.from(raster.bytes.subarray(r * rowBytes, (r + 1) * rowBytes));
}

/** Whether the pixel at row r, column c is ink. */
export function isInk(raster: Raster, r: number, c: number): boolean {
  return (raster.bytes[r * (raster.width / 8) + (c >> 3)]! & (0x80 >> (c & 7))) !== 0;
}

/** The rows and columns that hold ink: [top, bottom] and [left, right], inclusive; null when blank. */
export function inkBounds(raster: Raster, rows: [number, number] = [0, raster.height - 1]) {
  let top = Infinity, bottom = -Infinity, left = Infinity, right = -Infinity;
  for (let r = rows[0]; r <= rows[1]; r++) {
    for (let c = 0; c < raster.width; c++) {
      if (!isInk(raster, r, c)) continue;
      top = Math.min(top, r);
      bottom = Math.max(bottom, r);
      left = Math.min(left, c);
      right = Math.max(right, c);
    }
  }
  return top === Infinity ? null : { top, bottom, left, right };
}

/** Writes the raster as a PNG under test-results/ for a person to look at. */
export function saveRaster(name: string, result: { bitmapBase64: string; width: number; height: number }): string {
  const path = outputPath(name);
  writeFileSync(path, rasterToPng(result.bitmapBase64, result.width, result.height));
  return path;
}

/** Renders blocks in the page to a raster. */
export async function renderInPage(page: Page, blocks: unknown[]): Promise<Raster> {
  const result = await page.evaluate(async (blocks) => {
    const print = window.tavrelPrint!;
    const bitmap = await print.renderBlocks(blocks as Parameters<typeof print.renderBlocks>[0]);
    return { width: bitmap.width, height: bitmap.height, bitmapBase64: print.bytesToBase64(bitmap.data) };
  }, blocks);
  return decodeRaster(result);
}
