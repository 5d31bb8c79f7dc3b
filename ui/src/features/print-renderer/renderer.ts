// The print renderer. The native agent draws nothing itself: for every print job it emits
// `printRender` with the job's payload and waits for the page to answer with a one-bit raster of
// the paper's width (or the reason there is none) through `submit_render_result`.
//
// Each request validates its payload, waits for the shared font load and for its own images,
// then lays out and draws synchronously on canvases of its own, so requests in flight at the same
// time never share drawing state. Every request is answered exactly once, with its own `jobId`.

import { invoke, listen } from '../../lib/bridge';
import { CANVAS_UNAVAILABLE, drawOps } from './draw';
import { ensureKhmerFont } from './font';
import { loadImage } from './image';
import { layoutBlocks, type ImageMap, type LayoutBlock } from './layout';
import { buildReceiptBlocks, buildTicketBlocks } from './layouts';
import { bytesToBase64, type MonoBitmap } from './pack';
import { isPrintEventType, validatePrintPayload, type PrintDocument } from './schemas';

/** The payload of `printRender`: the event type without its "print." prefix and its payload. */
export interface RenderRequest {
  jobId: string;
  event: string;
  data: unknown;
}

/** The answer to a render request; keys in the order the native reader documents. */
export type RenderResult =
  | { jobId: string; bitmapBase64: string; width: number; height: number }
  | { jobId: string; error: string };

/** Draws a validated document, or gives null for a type that has no printed layout. */
export type RenderFunction = (...document: PrintDocument) => Promise<MonoBitmap | null>;

export interface RenderOptions {
  /** Loads one image; by default `loadImage` with its 5 s limit. */
  loadImage?: (url: string) => Promise<CanvasImageSource | null>;
}

/**
 * Subscribes to `printRender` and answers every request with `submit_render_result`. Resolves
 * once the subscription stands; rejects when it cannot be made, and then nothing is answered.
 */
export async function startPrintRenderer(): Promise<void> {
  await listen<RenderRequest>('printRender', (request) => {
    void answer(request);
  });
}

async function answer(request: RenderRequest): Promise<void> {
  const result = await handleRenderRequest(request);
  try {
    await invoke('submit_render_result', { result });
  } catch {
    // Nothing more can be done: the native side gives the job up after its own time-out.
  }
}

/** Computes the answer to one render request. Never rejects: a failure is the answer's `error`. */
export async function handleRenderRequest(request: RenderRequest, render: RenderFunction = renderDocument): Promise<RenderResult> {
  const { jobId, event, data } = request;
  if (!isPrintEventType(event)) return { jobId, error: `Unknown print event type: ${event}` };
  const validation = validatePrintPayload(event, data);
  if (!validation.ok) return { jobId, error: `Invalid ${event} payload: ${validation.report}` };
  try {
    const bitmap = await render(...validation.document);
    if (!bitmap) return { jobId, error: 'Render returned no data' };
    return { jobId, bitmapBase64: bytesToBase64(bitmap.data), width: bitmap.width, height: bitmap.height };
  } catch (error) {
    return { jobId, error: messageOf(error) };
  }
}

function messageOf(error: unknown): string {
  if (typeof error === 'object' && error !== null && 'message' in error && typeof error.message === 'string') {
    return error.message;
  }
  return String(error);
}

/** Draws receipts and tickets; bills, labels and reprints have no printed layout. */
export async function renderDocument(...[event, payload]: PrintDocument): Promise<MonoBitmap | null> {
  switch (event) {
    case 'receipt':
      return renderBlocks(buildReceiptBlocks(payload));
    case 'ticket':
      return renderBlocks(buildTicketBlocks(payload));
    default:
      return null;
  }
}

/** Lays the blocks out and draws them once the font and the blocks' images have loaded. */
export async function renderBlocks(blocks: readonly LayoutBlock[], options: RenderOptions = {}): Promise<MonoBitmap> {
  const load = options.loadImage ?? ((url: string) => loadImage(url));
  await ensureKhmerFont();

  const urls = [...new Set(blocks.flatMap((block) => (block.kind === 'image' ? [block.url] : [])))];
  const loaded = await Promise.all(urls.map(load));
  const images: ImageMap = new Map(urls.map((url, i) => [url, loaded[i] ?? null]));

  const measuring = document.createElement('canvas').getContext('2d');
  if (!measuring) throw new Error(CANVAS_UNAVAILABLE);
  const { ops, height } = layoutBlocks(blocks, images, measuring);
  try {
    return drawOps(ops, height, 'with-images');
  } catch {
    // An image the canvas cannot draw or that makes it unreadable costs only the image.
    return drawOps(ops, height, 'without-images');
  }
}

