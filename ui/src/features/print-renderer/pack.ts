// The one-bit raster the printer prints, and its Base64 form for the answer to the native side.

import { BASE64_CHUNK, INK_THRESHOLD } from './constants';

/** `height` rows of `width` / 8 bytes, top row first; the most significant bit is the leftmost
 * pixel, and a set bit is ink. */
export interface MonoBitmap {
  width: number;
  height: number;
  data: Uint8Array;
}

/**
 * Packs 8-bit RGBA pixels into a MonoBitmap: a pixel is ink when its luminance, composited over
 * white, is below INK_THRESHOLD. Throws when the width is not a multiple of 8.
 */
export function packMonochrome(pixels: ArrayLike<number>, width: number, height: number): MonoBitmap {
  if (width % 8 !== 0) throw new Error(`Bitmap width ${width} is not a multiple of 8`);
  const rowBytes = width / 8;
  const data = new Uint8Array(rowBytes * height);
  // The luminance (0.299 R + 0.587 G + 0.114 B) * a + 255 * (1 - a), scaled by 255 * 1000 into
  // whole numbers, so that a pixel of exactly the threshold compares equal instead of landing on
  // either side by a rounding error.
  const threshold = INK_THRESHOLD * 255_000;
  for (let r = 0; r < height; r++) {
    for (let c = 0; c < width; c++) {
      const i = (r * width + c) * 4;
      const alpha = pixels[i + 3]!;
      const luminance = (299 * pixels[i]! + 587 * pixels[i + 1]! + 114 * pixels[i + 2]!) * alpha + 255_000 * (255 - alpha);
      if (luminance < threshold) data[r * rowBytes + (c >> 3)]! |= 0x80 >> (c & 7);
    }
  }
  return { width, height, data };
}

/** Standard Base64 with padding, no line breaks. */
export function bytesToBase64(bytes: Uint8Array): string {
  // fromCharCode takes its bytes as arguments, so a whole raster at once could exceed the
  // engine's argument limit.
  const pieces: string[] = [];
  for (let start = 0; start < bytes.length; start += BASE64_CHUNK) {
    pieces.push(String.fromCharCode(...bytes.subarray(start, start + BASE64_CHUNK)));
  }
  return btoa(pieces.join(''));
}
