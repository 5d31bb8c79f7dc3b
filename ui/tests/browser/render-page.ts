// The print renderer's modules on a page of their own, without the screens, so that a browser
// test calls them from page.evaluate through `window.tavrelPrint`.

import { drawOps } from '../../src/features/print-renderer/draw';
import { ensureKhmerFont, KHMER_FONT_FAMILY } from '../../src/features/print-renderer/font';
import { loadImage } from '../../src/features/print-renderer/image';
import { layoutBlocks } from '../../src/features/print-renderer/layout';
import { buildReceiptBlocks, buildTicketBlocks } from '../../src/features/print-renderer/layouts';
import { bytesToBase64, packMonochrome } from '../../src/features/print-renderer/pack';
import { handleRenderRequest, renderBlocks, startPrintRenderer } from '../../src/features/print-renderer/renderer';
import { testReceiptPayload, testReceiptPayloadWithItems, testTicketPayload } from '../../src/lib/test-payloads';

const print = {
  buildReceiptBlocks,
  buildTicketBlocks,
  bytesToBase64,
  drawOps,
  ensureKhmerFont,
  handleRenderRequest,
  KHMER_FONT_FAMILY,
  layoutBlocks,
  loadImage,
  packMonochrome,
  renderBlocks,
  startPrintRenderer,
  testReceiptPayload,
  testReceiptPayloadWithItems,
  testTicketPayload,
};

export type PrintModules = typeof print;

declare global {
  interface Window {
    tavrelPrint?: PrintModules;
  }
}

window.tavrelPrint = print;
