// The print renderer's modules on a page of their own, without the screens, so that a browser
// test calls them from page.evaluate through `window.tavrelPrint`.

import { drawOps } from '../../src/print/draw';
import { ensureKhmerFont, KHMER_FONT_FAMILY } from '../../src/print/font';
import { loadImage } from '../../src/print/image';
import { layoutBlocks } from '../../src/print/layout';
import { buildReceiptBlocks, buildTicketBlocks } from '../../src/print/layouts';
import { bytesToBase64, packMonochrome } from '../../src/print/pack';
import { handleRenderRequest, renderBlocks, startPrintRenderer } from '../../src/print/renderer';
import { testReceiptPayload, testTicketPayload } from '../../src/print/test-payloads';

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
  testTicketPayload,
};

export type PrintModules = typeof print;

declare global {
  interface Window {
    tavrelPrint?: PrintModules;
  }
}

window.tavrelPrint = print;
