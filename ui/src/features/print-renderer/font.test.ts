import { describe, expect, test } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliDecompressSync } from 'node:zlib';
import { KHMER_FONT_FACES, KHMER_FONT_UNICODE_RANGE } from './font';

/** The code points of a CSS unicode-range list. */
function rangeCodePoints(list: string): number[] {
  return list.split(',').flatMap((part) => {
    const [first, last = first] = part.trim().replace(/^U\+/i, '').split('-') as [string, string?];
    const from = parseInt(first, 16);
    return Array.from({ length: parseInt(last, 16) - from + 1 }, (_, i) => from + i);
  });
}

/**
 * The code points that the font's cmap maps to a glyph other than .notdef. WOFF2 keeps every
 * table in one Brotli stream; the cmap is never transformed, so it is read as in a TrueType file.
 */
function mappedCodePoints(woff2: Buffer): Set<number> {
  const header = new DataView(woff2.buffer, woff2.byteOffset, woff2.byteLength);
  let offset = 48;
  const base128 = () => {
    let value = 0;
    for (;;) {
      const byte = header.getUint8(offset++);
      value = value * 128 + (byte & 0x7f);
      if (!(byte & 0x80)) return value;
    }
  };
  // The tags that WOFF2 names by index; cmap is index 0, glyf 10 and loca 11.
  const tables: { index: number; length: number }[] = [];
  for (let t = 0; t < header.getUint16(12); t++) {
    const flags = header.getUint8(offset++);
    const index = flags & 0x3f;
    if (index === 63) offset += 4;
    const transformVersion = flags >> 6;
    const originalLength = base128();
    const transformed = index === 10 || index === 11 ? transformVersion !== 3 : transformVersion !== 0;
    tables.push({ index, length: transformed ? base128() : originalLength });
  }
  const data = brotliDecompressSync(woff2.subarray(offset, offset + header.getUint32(20)));
  let start = 0;
  for (const table of tables) {
    if (table.index === 0) return cmapCodePoints(new DataView(data.buffer, data.byteOffset + start, table.length));
    start += table.length;
  }
  throw new Error('the font has no cmap table');
}

function cmapCodePoints(cmap: DataView): Set<number> {
  const mapped = new Set<number>();
  for (let s = 0; s < cmap.getUint16(2); s++) {
    const at = cmap.getUint32(8 + s * 8);
    if (cmap.getUint16(at) !== 4) continue;
    const segments = cmap.getUint16(at + 6) / 2;
    const ends = at + 14;
    const starts = ends + segments * 2 + 2;
    const deltas = starts + segments * 2;
    const rangeOffsets = deltas + segments * 2;
    for (let i = 0; i < segments; i++) {
      const first = cmap.getUint16(starts + i * 2);
      const last = cmap.getUint16(ends + i * 2);
      const delta = cmap.getInt16(deltas + i * 2);
      const rangeOffset = cmap.getUint16(rangeOffsets + i * 2);
      for (let code = first; code <= last && code !== 0xffff; code++) {
        const glyph = rangeOffset === 0 ? code + delta : cmap.getUint16(rangeOffsets + i * 2 + rangeOffset + (code - first) * 2);
        if ((glyph & 0xffff) !== 0) mapped.add(code);
      }
    }
  }
  return mapped;
}

describe.each(KHMER_FONT_FACES)('the embedded Khmer font of weight $weight', ({ asset }) => {
  // The module's own import names the file, so this reads the very asset the page loads.
  const file = join(import.meta.dirname, '..', '..', '..', asset);
  const mapped = mappedCodePoints(readFileSync(file));
  const used = rangeCodePoints(KHMER_FONT_UNICODE_RANGE);
  const hex = (code: number) => `U+${code.toString(16).toUpperCase().padStart(4, '0')}`;

  test('has a glyph for every character it is used for', () => {
    expect(used.filter((code) => !mapped.has(code)).map(hex)).toEqual([]);
    expect(used.length).toBe(33 + 4 + 3 + 52 + 38 + 10 + 1);
  });

  test('is used for no Latin letter, square bracket or em dash: those come from sans-serif', () => {
    const fallback = [...'AZaz[]', '\u2014', '\u00E9'].map((c) => c.codePointAt(0)!);
    expect(fallback.filter((code) => used.includes(code)).map(hex)).toEqual([]);
  });
});
