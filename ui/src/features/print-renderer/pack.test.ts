import { describe, expect, test } from 'vitest';
import { BASE64_SLICE } from './constants';
import { bytesToBase64, bytesToBase64Paced, packMonochrome } from './pack';
import { Pacer } from './pacer';

/** RGBA pixels of a white, opaque image with the given pixels changed. */
function pixels(width: number, height: number, changes: { row: number; column: number; rgba: number[] }[] = []) {
  const data = new Uint8ClampedArray(width * height * 4).fill(255);
  for (const { row, column, rgba } of changes) data.set(rgba, (row * width + column) * 4);
  return data;
}

describe('packMonochrome', () => {
  test('a width that is not a multiple of 8 is refused', () => {
    expect(() => packMonochrome(pixels(12, 1), 12, 1)).toThrow('Bitmap width 12 is not a multiple of 8');
  });

  test('the raster is height rows of width / 8 bytes', () => {
    const { width, height, data } = packMonochrome(pixels(576, 3), 576, 3);
    expect([width, height, data.length]).toEqual([576, 3, 216]);
    expect(data.every((byte) => byte === 0)).toBe(true);
  });

  test.each([
    [0, 0, 0, 0x80],
    [0, 7, 0, 0x01],
    [0, 8, 1, 0x80],
    [1, 0, 2, 0x80],
    [1, 13, 3, 0x04],
  ])('a black pixel at row %i, column %i sets byte %i to %i', (row, column, index, value) => {
    const { data } = packMonochrome(pixels(16, 2, [{ row, column, rgba: [0, 0, 0, 255] }]), 16, 2);
    const expected = new Uint8Array(4);
    expected[index] = value;
    expect(Array.from(data)).toEqual(Array.from(expected));
  });

  test.each([
    ['black', [0, 0, 0, 255], true],
    ['white', [255, 255, 255, 255], false],
    ['transparent black', [0, 0, 0, 0], false],
    ['luminance 140 exactly', [140, 140, 140, 255], false],
    ['luminance 139.9', [0, 236, 12, 255], true],
    ['luminance 139.9, another mix', [1, 205, 169, 255], true],
    ['luminance 140.2', [0, 236, 15, 255], false],
    ['pure red (76.2)', [255, 0, 0, 255], true],
    ['pure green (149.7)', [0, 255, 0, 255], false],
    // Over white: 255 - alpha for black.
    ['black at alpha 116 (139)', [0, 0, 0, 116], true],
    ['black at alpha 115 (140)', [0, 0, 0, 115], false],
  ])('%s is ink: %s', (_, rgba, ink) => {
    const { data } = packMonochrome(pixels(8, 1, [{ row: 0, column: 0, rgba }]), 8, 1);
    expect(data[0] === 0x80).toBe(ink);
  });
});

describe('bytesToBase64', () => {
  /** `length` bytes of a fixed pseudo-random sequence. */
  function noise(length: number) {
    const bytes = new Uint8Array(length);
    let state = 12345 + length;
    for (let i = 0; i < length; i++) {
      state = (state * 1103515245 + 12345) >>> 0;
      bytes[i] = state >>> 24;
    }
    return bytes;
  }

  // Each remainder of 3, around the powers of two; by the engine's own encoder where it has one,
  // and by the page's where it has none.
  test.each([0, 1, 2, 3, 32_767, 32_768, 32_769, 65_536, 65_537, 100_003].flatMap((length) => [
    [length, 'as they are'],
    [length, "without the engine's encoder"],
  ]))('%i bytes encode as Buffer does, %s', (length, encoder) => {
    const bytes = noise(length);
    const input = encoder === 'as they are' ? bytes : Object.assign(bytes, { toBase64: undefined });
    expect(bytesToBase64(input)).toBe(Buffer.from(bytes).toString('base64'));
  });

  test.each([0, 1, BASE64_SLICE - 1, BASE64_SLICE, BASE64_SLICE + 1, 2 * BASE64_SLICE + 2])(
    '%i bytes encoded a slice at a time join into the whole text',
    async (length) => {
      const bytes = noise(length);
      expect(await bytesToBase64Paced(bytes, new Pacer())).toBe(Buffer.from(bytes).toString('base64'));
    },
  );
});
