// The one-bit raster the printer prints, and its Base64 form for the answer to the native side.

import { BASE64_SLICE, INK_THRESHOLD } from './constants';
import type { Pacer } from './pacer';

/** `height` rows of `width` / 8 bytes, top row first; the most significant bit is the leftmost
 * pixel, and a set bit is ink. */
export interface MonoBitmap {
  width: number;
  height: number;
  data: Uint8Array;
}

/** A blank raster: `height` rows of `width` / 8 zero bytes. Throws when the width is not a multiple of 8. */
export function emptyBitmap(width: number, height: number): MonoBitmap {
  if (width % 8 !== 0) throw new Error(`Bitmap width ${width} is not a multiple of 8`);
  return { width, height, data: new Uint8Array((width / 8) * height) };
}

/**
 * Packs 8-bit RGBA pixels into a MonoBitmap: a pixel is ink when its luminance, composited over
 * white, is below INK_THRESHOLD. Throws when the width is not a multiple of 8.
 */
export function packMonochrome(pixels: Uint8ClampedArray, width: number, height: number): MonoBitmap {
  const bitmap = emptyBitmap(width, height);
  packMonochromeInto(pixels, bitmap, 0);
  return bitmap;
}

/** Opaque white, read as one signed 32-bit word in either byte order: never ink. */
const WHITE = -1;

/** Packs whole rows of RGBA pixels of the bitmap's width into the bitmap, from row `firstRow` on. */
export function packMonochromeInto(pixels: Uint8ClampedArray, bitmap: MonoBitmap, firstRow: number): void {
  const { width, data } = bitmap;
  const rowBytes = width / 8;
  const rows = Math.floor(pixels.length / (4 * width));
  // Most of a receipt is white paper: eight pixels at a time are told white by one comparison of
  // their words. Signed words stay small integers for the engine; unsigned ones above 2^31 do not.
  const words = new Int32Array(pixels.buffer, pixels.byteOffset, rows * width);
  // The luminance (0.299 R + 0.587 G + 0.114 B) * a + 255 * (1 - a), scaled by 255 * 1000 into
  // whole numbers, so that a pixel of exactly the threshold compares equal instead of landing on
  // either side by a rounding error.
  const threshold = INK_THRESHOLD * 255_000;
  for (let r = 0; r < rows; r++) {
    const out = (firstRow + r) * rowBytes;
    for (let byte = 0, p = r * width; byte < rowBytes; byte++, p += 8) {
      const white = words[p]! & words[p + 1]! & words[p + 2]! & words[p + 3]! & words[p + 4]! & words[p + 5]! & words[p + 6]! & words[p + 7]!;
      if (white === WHITE) continue;
      let bits = 0;
      for (let bit = 0; bit < 8; bit++) {
        const i = (p + bit) * 4;
        const alpha = pixels[i + 3]!;
        const luminance = (299 * pixels[i]! + 587 * pixels[i + 1]! + 114 * pixels[i + 2]!) * alpha + 255_000 * (255 - alpha);
        if (luminance < threshold) bits |= 0x80 >> bit;
      }
      data[out + byte] = bits;
    }
  }
}

const BASE64_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const BASE64_CODES = Uint8Array.from(BASE64_ALPHABET, (letter) => letter.charCodeAt(0));
const BASE64_PAD = '='.charCodeAt(0);
const asciiDecoder = new TextDecoder();

/** A typed array with the engine's own Base64 encoder, which current Chromium and WebKit have. */
type WithBase64 = Uint8Array & { toBase64?: () => string };

/** Standard Base64 with padding, no line breaks. */
export function bytesToBase64(bytes: Uint8Array): string {
  const encode = (bytes as WithBase64).toBase64;
  if (encode) return encode.call(bytes);
  // Elsewhere the letters are written as bytes and decoded in one go: building the text a
  // character at a time, or through String.fromCharCode over pieces of the raster, takes many
  // times longer.
  const out = new Uint8Array(Math.ceil(bytes.length / 3) * 4);
  const whole = bytes.length - (bytes.length % 3);
  let o = 0;
  for (let i = 0; i < whole; i += 3) {
    const group = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
    out[o++] = BASE64_CODES[group >>> 18]!;
    out[o++] = BASE64_CODES[(group >>> 12) & 63]!;
    out[o++] = BASE64_CODES[(group >>> 6) & 63]!;
    out[o++] = BASE64_CODES[group & 63]!;
  }
  if (whole < bytes.length) {
    const group = (bytes[whole]! << 16) | ((bytes[whole + 1] ?? 0) << 8);
    out[o++] = BASE64_CODES[group >>> 18]!;
    out[o++] = BASE64_CODES[(group >>> 12) & 63]!;
    out[o++] = whole + 1 < bytes.length ? BASE64_CODES[(group >>> 6) & 63]! : BASE64_PAD;
    out[o++] = BASE64_PAD;
  }
  return asciiDecoder.decode(out);
}

/** bytesToBase64 in slices of BASE64_SLICE bytes, passing `pacer` after each. */
export async function bytesToBase64Paced(bytes: Uint8Array, pacer: Pacer): Promise<string> {
  // A slice is a whole number of 3-byte groups, so the slices' texts join into the whole's.
  const pieces: string[] = [];
  for (let start = 0; start < bytes.length; start += BASE64_SLICE) {
    pieces.push(bytesToBase64(bytes.subarray(start, start + BASE64_SLICE)));
    await pacer.checkpoint();
  }
  return pieces.join('');
}
