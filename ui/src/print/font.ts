// The embedded Khmer font. The page registers it once and every render waits for that one load;
// a font that fails to load leaves the printed Khmer to the generic sans-serif family.

import khmerFontAsset from '@fontsource/noto-sans-khmer/files/noto-sans-khmer-khmer-400-normal.woff2?url';

export const KHMER_FONT_FAMILY = 'Noto Sans Khmer';

/** The asset's address as Vite gives it: absolute from the page's root, or a data URL. */
export const KHMER_FONT_ASSET = khmerFontAsset;

/**
 * The characters the font face is used for: space, ASCII punctuation and digits, a few Latin-1
 * signs, the Khmer letters, signs and digits and the zero-width space. The file maps Latin letters
 * too, but printed Latin text is meant to come from the generic sans-serif family.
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
  try {
    const address = new URL(KHMER_FONT_ASSET, import.meta.url).href;
    const face = new FontFace(KHMER_FONT_FAMILY, `url("${address}")`, { unicodeRange: KHMER_FONT_UNICODE_RANGE });
    await face.load();
    document.fonts.add(face);
  } catch (error) {
    console.warn('Failed to load Khmer font', error);
  }
}
