// The print renderer. The native agent draws nothing itself: for every print job it emits
// `printRender` with the job's payload and waits for the page to answer with a one-bit raster of
// the paper's width (or the reason there is none) through `submit_render_result`. When the agent
// gives a render up at its time limit, it emits `printRenderCancel` with the job's id and sends
// the next request at once.
//
// Requests are rendered one at a time, in the order they arrived (render-queue.ts). Each
// validates its payload, waits for the shared font load and for its own images, then lays out
// and draws on canvases of its own, so no two renders ever share drawing state. Long work passes
// a Pacer between its steps, which lets the agent's events in and stops a cancelled render there.
// Every request that was not cancelled is answered exactly once, with its own `jobId`; a
// cancelled one is not answered at all.

import { invoke, listen } from '../../lib/bridge';
import { CANVAS_UNAVAILABLE, drawOps } from './draw';
import { ensureKhmerFont } from './font';
import { loadImage } from './image';
import { layoutBlocksPaced, type ImageMap, type LayoutBlock } from './layout';
import { buildReceiptBlocks, buildTicketBlocks } from './layouts';
import { bytesToBase64Paced, type MonoBitmap } from './pack';
import { Pacer } from './pacer';
import { RenderQueue } from './render-queue';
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

/** The payload of `printRenderCancel`: the job id of the request the agent gave up. */
export interface RenderCancel {
  jobId: string;
}

/** Draws a validated document, or gives null for a type that has no printed layout. */
export type RenderFunction = (document: PrintDocument, pacer: Pacer) => Promise<MonoBitmap | null>;

export interface RenderOptions {
  /** Loads one image; by default `loadImage` with its 5 s limit. */
  loadImage?: (url: string) => Promise<CanvasImageSource | null>;
  /** Paces the render and stops it once cancelled; by default one that is never cancelled. */
  pacer?: Pacer;
  /** Rows drawn at a time; see drawOps. */
  bandHeight?: number;
}

/**
 * Subscribes to `printRender` and `printRenderCancel`, and answers every request that is not
 * cancelled with `submit_render_result`. Resolves once both subscriptions stand; rejects when one
 * cannot be made, and then nothing is answered.
 */
export async function startPrintRenderer(): Promise<void> {
  const queue = new RenderQueue<RenderRequest, RenderResult>(
    (request, signal) => handleRenderRequest(request, renderDocument, signal),
    (result) => void submit(result),
  );
  // The cancel first: once requests are heard, so is every cancel that follows them.
  const stopCancelling = await listen<RenderCancel>('printRenderCancel', (cancel) => queue.cancel(cancel.jobId));
  try {
    await listen<RenderRequest>('printRender', (request) => queue.add(request));
  } catch (error) {
    await stopCancelling().catch(() => undefined);
    throw error;
  }
}

async function submit(result: RenderResult): Promise<void> {
  try {
    await invoke('submit_render_result', { result });
  } catch {
    // Nothing more can be done: the native side gives the job up after its own time-out.
  }
}

/**
 * Computes the answer to one render request. Never rejects: a failure is the answer's `error`,
 * and so is the stop of a render whose `signal` was aborted, which the caller does not send.
 */
export async function handleRenderRequest(
  request: RenderRequest,
  render: RenderFunction = renderDocument,
  signal?: AbortSignal,
): Promise<RenderResult> {
  const { jobId, event, data } = request;
  const pacer = new Pacer(signal);
  if (!isPrintEventType(event)) return { jobId, error: `Unknown print event type: ${event}` };
  const validation = validatePrintPayload(event, data);
  if (!validation.ok) return { jobId, error: `Invalid ${event} payload: ${validation.report}` };
  try {
    // The validation of a long payload is one step of work of its own.
    await pacer.checkpoint();
    const bitmap = await render(validation.document, pacer);
    if (!bitmap) return { jobId, error: 'Render returned no data' };
    const bitmapBase64 = await bytesToBase64Paced(bitmap.data, pacer);
    return { jobId, bitmapBase64, width: bitmap.width, height: bitmap.height };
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
export async function renderDocument([event, payload]: PrintDocument, pacer: Pacer = new Pacer()): Promise<MonoBitmap | null> {
  switch (event) {
    case 'receipt':
      return renderBlocks(buildReceiptBlocks(payload), { pacer });
    case 'ticket':
      return renderBlocks(buildTicketBlocks(payload), { pacer });
    default:
      return null;
  }
}

/** Lays the blocks out and draws them once the font and the blocks' images have loaded. */
export async function renderBlocks(blocks: readonly LayoutBlock[], options: RenderOptions = {}): Promise<MonoBitmap> {
  const load = options.loadImage ?? ((url: string) => loadImage(url));
  const pacer = options.pacer ?? new Pacer();
  await pacer.wait(ensureKhmerFont());

  const urls = [...new Set(blocks.flatMap((block) => (block.kind === 'image' ? [block.url] : [])))];
  const loaded = await pacer.wait(Promise.all(urls.map(load)));
  const images: ImageMap = new Map(urls.map((url, i) => [url, loaded[i] ?? null]));

  const { ops, height } = await layOut(blocks, images, pacer);
  const drawing = { pacer, ...(options.bandHeight ? { bandHeight: options.bandHeight } : {}) };
  try {
    return await drawOps(ops, height, 'with-images', drawing);
  } catch (error) {
    if (pacer.signal.aborted) throw error;
    // An image the canvas cannot draw or that makes it unreadable costs only the image.
    return drawOps(ops, height, 'without-images', drawing);
  }
}

/** Lays the blocks out, measuring on a canvas of its own that is let go at the end. */
async function layOut(blocks: readonly LayoutBlock[], images: ImageMap, pacer: Pacer) {
  const canvas = document.createElement('canvas');
  try {
    const measuring = canvas.getContext('2d');
    if (!measuring) throw new Error(CANVAS_UNAVAILABLE);
    return await layoutBlocksPaced(blocks, images, measuring, pacer);
  } finally {
    canvas.width = canvas.height = 0;
  }
}

