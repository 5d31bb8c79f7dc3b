// A small PNG encoder for the browser tests: it turns the renderer's one-bit rasters into files a
// person can look at, and makes test images for the renderer to load.

import { crc32, deflateSync } from 'node:zlib';

function chunk(type: string, data: Buffer): Buffer {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

/** A greyscale PNG of `bitDepth` bits per pixel from rows already packed at that depth. */
function greyPng(width: number, height: number, bitDepth: 1 | 8, rows: Buffer[]): Buffer {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = bitDepth;
  header[9] = 0; // greyscale
  // Each row starts with filter type 0 (none).
  const scanlines = Buffer.concat(rows.flatMap((row) => [Buffer.from([0]), row]));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(scanlines)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** The PNG of a MonoBitmap given as Base64: set bits (ink) black, clear bits white. */
export function rasterToPng(bitmapBase64: string, width: number, height: number): Buffer {
  const bytes = Buffer.from(bitmapBase64, 'base64');
  const rowBytes = width / 8;
  if (bytes.length !== rowBytes * height) throw new Error(`a ${width}x${height} raster has ${rowBytes * height} bytes, not ${bytes.length}`);
  // In a greyscale PNG a set bit is white, so the ink bits are inverted.
  const rows = Array.from({ length: height }, (_, r) => Buffer.from(bytes.subarray(r * rowBytes, (r + 1) * rowBytes).map((byte) => ~byte & 0xff)));
  return greyPng(width, height, 1, rows);
}

/** A square PNG of one grey level (0 black, 255 white). */
export function squarePng(size: number, grey: number): Buffer {
  return greyPng(size, size, 8, Array.from({ length: size }, () => Buffer.alloc(size, grey)));
}
