// Drawing of laid-out operations on a canvas of the paper's width, read back as a MonoBitmap.
//
// The paper is drawn in bands of BAND_HEIGHT rows on one small canvas, each band packed into the
// raster before the next is drawn. A receipt of 3,000 items is some 360,000 rows: as one canvas
// that is 830 MB of pixels to allocate, clear and read back at once, and the page could not
// pause in the middle of it; Chromium does not draw on a canvas more than 65,535 rows tall at
// all, and reads it back blank. A band holds every op whose ink may reach into it, drawn at its
// place on the paper through a whole-pixel translation, so that each pixel comes out as it would
// on a canvas of the whole paper.

import { BAND_HEIGHT, FONT_SIZES, PAGE_MARGIN, PAPER_WIDTH, RULE_DASHES, RULE_WIDTH } from './constants';
import type { DrawOp } from './layout';
import { emptyBitmap, packMonochromeInto, type MonoBitmap } from './pack';
import { Pacer } from './pacer';

export const CANVAS_UNAVAILABLE = 'Canvas 2D context unavailable';

/** Which ops to draw: all, or all but the images (their space stays white). */
export type ImageDrawing = 'with-images' | 'without-images';

/**
 * How far a text's ink may reach above and below the top of its line, in px: Khmer signs sit
 * above the line and subscripts below it. An op drawn in a band it does not reach costs time,
 * never a pixel, so the reach is generous.
 */
const TEXT_REACH = 2 * FONT_SIZES.large;

/** The rows an op's ink may cover, [top, bottom). */
function opRows(op: DrawOp): [number, number] {
  switch (op.kind) {
    case 'text':
      return [op.y - TEXT_REACH, op.y + TEXT_REACH];
    case 'rule':
      return [op.y - RULE_WIDTH, op.y + RULE_WIDTH];
    case 'image':
      return [op.y, op.y + op.size];
  }
}

/**
 * The first row of each band: one every `bandHeight` rows, except that a band ends above an
 * image that would cross its lower edge, and that image starts the next band. A web view samples
 * a scaled image, or one at a fraction of a pixel, a little differently when only part of it is
 * drawn, so an image is drawn whole in one band unless it is taller than a band.
 */
function bandTops(ops: readonly DrawOp[], height: number, bandHeight: number): number[] {
  const images = ops.flatMap((op) => (op.kind === 'image' ? [{ start: Math.floor(op.y), end: op.y + op.size }] : []));
  const tops: number[] = [];
  for (let top = 0; top < height; ) {
    tops.push(top);
    const edge = top + bandHeight;
    const crossing = images.find((image) => image.start > top && image.start < edge && image.end > edge);
    top = crossing ? crossing.start : edge;
  }
  return tops;
}

/** The ops of each band, in their drawing order. */
function opsByBand(ops: readonly DrawOp[], tops: readonly number[]): DrawOp[][] {
  const bands = tops.map((): DrawOp[] => []);
  for (const op of ops) {
    const [top, bottom] = opRows(op);
    // The last band that starts at or above the op's top, then every band down to its bottom.
    let band = 0;
    for (let step = 1 << Math.floor(Math.log2(tops.length)); step > 0; step >>= 1) {
      if (band + step < tops.length && tops[band + step]! <= top) band += step;
    }
    for (; band < tops.length && tops[band]! < bottom; band++) bands[band]!.push(op);
  }
  return bands;
}

export interface DrawOptions {
  /** Passed after each band; by default one that is never cancelled. */
  pacer?: Pacer;
  /** Rows drawn at a time; BAND_HEIGHT unless a test asks for other band edges. */
  bandHeight?: number;
}

/** Draws the ops in black on white and packs the result. Throws when there is no 2D context. */
export async function drawOps(ops: readonly DrawOp[], height: number, images: ImageDrawing, options: DrawOptions = {}): Promise<MonoBitmap> {
  const pacer = options.pacer ?? new Pacer();
  const bandHeight = Math.max(1, Math.floor(options.bandHeight ?? BAND_HEIGHT));
  const bitmap = emptyBitmap(PAPER_WIDTH, height);
  const canvas = document.createElement('canvas');
  try {
    canvas.width = PAPER_WIDTH;
    canvas.height = Math.min(bandHeight, height);
    // Every pixel is read back once, so the canvas is kept in memory rather than on the GPU.
    const context = canvas.getContext('2d', { willReadFrequently: true });
    if (!context) throw new Error(CANVAS_UNAVAILABLE);

    const tops = bandTops(ops, height, bandHeight);
    const bands = opsByBand(ops, tops);
    for (let band = 0; band < bands.length; band++) {
      const top = tops[band]!;
      const rows = (tops[band + 1] ?? height) - top;
      drawBand(context, bands[band]!, top, images);
      const pixels = context.getImageData(0, 0, PAPER_WIDTH, rows).data;
      packMonochromeInto(pixels, bitmap, top);
      release(pixels.buffer);
      await pacer.checkpoint();
    }
    return bitmap;
  } finally {
    // The band's pixels go at once, not whenever the canvas is collected.
    canvas.width = canvas.height = 0;
  }
}

/** A buffer that can give its memory up at once (ArrayBuffer.prototype.transfer, ES2024). */
type Releasable = ArrayBufferLike & { transfer?: (length: number) => ArrayBuffer };

/**
 * Frees a band's pixels now rather than at the next collection. Every read of a band makes a
 * fresh buffer of some megabytes, and in WebKitGTK a fresh one costs a page fault a page, where
 * one freed at once serves the next read: it takes a third off the drawing of a long receipt.
 */
function release(buffer: Releasable): void {
  buffer.transfer?.(0);
}

/** Draws the band of the paper that starts at row `top`, onto the whole canvas. */
function drawBand(context: CanvasRenderingContext2D, ops: readonly DrawOp[], top: number, images: ImageDrawing): void {
  context.setTransform(1, 0, 0, 1, 0, 0);
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, context.canvas.width, context.canvas.height);
  context.setTransform(1, 0, 0, 1, 0, -top);
  context.fillStyle = '#000000';
  context.strokeStyle = '#000000';
  context.textBaseline = 'top';

  for (const op of ops) {
    switch (op.kind) {
      case 'text':
        context.font = op.font;
        context.textAlign = op.align;
        context.fillText(op.text, op.x, op.y);
        break;
      case 'rule':
        context.lineWidth = RULE_WIDTH;
        context.setLineDash([...RULE_DASHES[op.style]]);
        context.beginPath();
        context.moveTo(PAGE_MARGIN, op.y);
        context.lineTo(PAPER_WIDTH - PAGE_MARGIN, op.y);
        context.stroke();
        break;
      case 'image':
        if (images === 'with-images') context.drawImage(op.img, op.x, op.y, op.size, op.size);
        break;
    }
  }
}
