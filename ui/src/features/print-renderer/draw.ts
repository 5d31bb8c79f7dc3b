// Drawing of laid-out operations on a canvas of the paper's width, read back as a MonoBitmap.

import { PAGE_MARGIN, PAPER_WIDTH, RULE_DASHES, RULE_WIDTH } from './constants';
import type { DrawOp } from './layout';
import { packMonochrome, type MonoBitmap } from './pack';

export const CANVAS_UNAVAILABLE = 'Canvas 2D context unavailable';

/** Which ops to draw: all, or all but the images (their space stays white). */
export type ImageDrawing = 'with-images' | 'without-images';

/** Draws the ops in black on white and packs the result. Throws when there is no 2D context. */
export function drawOps(ops: readonly DrawOp[], height: number, images: ImageDrawing): MonoBitmap {
  const canvas = document.createElement('canvas');
  canvas.width = PAPER_WIDTH;
  canvas.height = height;
  // Every pixel is read back once, so the canvas is kept in memory rather than on the GPU.
  const context = canvas.getContext('2d', { willReadFrequently: true });
  if (!context) throw new Error(CANVAS_UNAVAILABLE);

  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, PAPER_WIDTH, height);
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
  const pixels = context.getImageData(0, 0, PAPER_WIDTH, height).data;
  return packMonochrome(pixels, PAPER_WIDTH, height);
}
