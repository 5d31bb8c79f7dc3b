// The fixed measures of the printed page. Every raster is PAPER_WIDTH pixels wide, the printable
// width of an 80 mm receipt printer at 203 dpi.

/** Width of every canvas and raster, in px. */
export const PAPER_WIDTH = 576;
/** Margin on all four sides, in px; the content is PAPER_WIDTH - 2 * PAGE_MARGIN = 560 px wide. */
export const PAGE_MARGIN = 8;
/** One step of a block's `indent`, in px. */
export const INDENT_STEP = 16;
/** Least space between a row's left text and its right text, in px. */
export const ROW_GAP = 12;
/** A line advances by its font size times this. */
export const LINE_HEIGHT_FACTOR = 1.5;
/** Font size in px by a block's `size`. */
export const FONT_SIZES = { normal: 24, large: 32 } as const;
/** The font family list of every printed text. */
export const FONT_FAMILY = '"Noto Sans Khmer", sans-serif';
/** Time allowed for one image to load, in ms. */
export const IMAGE_TIMEOUT_MS = 5000;
/** Dash pattern of a rule by its style, in px (on, off). */
export const RULE_DASHES = { dashed: [8, 6], dotted: [2, 4], solid: [] } as const;
/** A pixel is ink when its luminance over white is below this. */
export const INK_THRESHOLD = 140;

/** Height of the band a rule takes, in px. */
export const RULE_BAND = 12;
/** Distance from a rule band's top to the middle of its 2 px line, in px. */
export const RULE_OFFSET = 4;
/** Line width of a rule, in px. */
export const RULE_WIDTH = 2;
/** Space below an image, in px. */
export const IMAGE_SPACING = 6;
/** Height of a gap that gives none, in px. */
export const DEFAULT_GAP = 10;
/** Rows of the paper drawn and packed at a time. */
export const BAND_HEIGHT = 1024;
/** Work a render does before it lets the page's events in, in ms. */
export const YIELD_SLICE_MS = 25;
/** Bytes of the raster encoded as Base64 at a time; a multiple of 3. */
export const BASE64_SLICE = 3 * 65_536;
