// The embedded Khmer font, in two weights: regular for normal text and bold for bold lines. The
// page registers both once and every render waits for that one load; a weight that fails to load
// leaves its text to the generic sans-serif family (or, for bold, to the web view's synthetic
// bold of the regular face).
//
// Bold needs a face of its own: the face also draws the digits and ASCII punctuation, and a web
// view that does not synthesise bold for a web font draws "#1002" of a bold line, and its Khmer,
// at regular weight beside the bold Latin letters of the system's sans-serif.

import khmerRegularAsset from '@fontsource/noto-sans-khmer/files/noto-sans-khmer-khmer-400-normal.woff2?url';
import khmerBoldAsset from '@fontsource/noto-sans-khmer/files/noto-sans-khmer-khmer-700-normal.woff2?url';

export const KHMER_FONT_FAMILY = 'Noto Sans Khmer';

/**
 * The font files by CSS weight, each address as Vite gives it: absolute from the page's root, or
 * a data URL. The canvas asks for weight 400 for normal text and 700 for "bold".
 */
export const KHMER_FONT_FACES = [
  { weight: '400', asset: khmerRegularAsset },
  { weight: '700', asset: khmerBoldAsset },
] as const;

/**
 * The characters the font faces are used for: space, ASCII punctuation and digits, a few Latin-1
 * signs, the Khmer letters, signs and digits and the zero-width space. The files map Latin
 * letters too, but printed Latin text is meant to come from the generic sans-serif family.
 */
export const KHMER_FONT_UNICODE_RANGE =
  'U+0020-0040, U+007B-007E, U+00AB, U+00AD, U+00BB, U+1780-17B3, U+17B6-17DB, U+17E0-17E9, U+200B';

let fontLoad: Promise<void> | undefined;

/** Loads and registers the Khmer font on the first call; every call shares that one completion. */
export function ensureKhmerFont(): Promise<void> {
  fontLoad ??= loadKhmerFont();
  return fontLoad;
}

async function loadKhmerFont(): Promise<void> {
  const loads = await Promise.allSettled(
    KHMER_FONT_FACES.map(async ({ weight, asset }) => {
      const address = new URL(asset, import.meta.url).href;
      const face = new FontFace(KHMER_FONT_FAMILY, `url("${address}")`, { unicodeRange: KHMER_FONT_UNICODE_RANGE, weight });
      await face.load();
      return face;
    }),
  );
  // The weights that loaded are used even when the other one failed.
  for (const load of loads) {
    if (load.status === 'fulfilled') document.fonts.add(load.value);
  }
  const failure = loads.find((load) => load.status === 'rejected');
  if (failure) console.warn('Failed to load Khmer font', failure.reason);
}
