// The layout model and engine: a list of blocks becomes a list of draw operations on a paper of
// PAPER_WIDTH px, top to bottom. Layout is pure: it measures through the context it is given and
// draws nothing, so the same code serves the real canvas and a test's fixed-width measure.

import {
  DEFAULT_GAP,
  FONT_FAMILY,
  FONT_SIZES,
  IMAGE_SPACING,
  INDENT_STEP,
  LINE_HEIGHT_FACTOR,
  PAGE_MARGIN,
  PAPER_WIDTH,
  ROW_GAP,
  RULE_BAND,
  RULE_OFFSET,
} from './constants';
import type { Pacer } from './pacer';
import { wrapText } from './wrap';

export type TextAlign = 'left' | 'center' | 'right';
export type TextSize = keyof typeof FONT_SIZES;
export type RuleStyle = 'dashed' | 'dotted' | 'solid';

/** How a text or row is set; by default size normal, not bold, indent 0 (whole INDENT_STEPs). */
export interface TextStyle {
  size?: TextSize;
  bold?: boolean;
  indent?: number;
}

/** One element of a printed document; keys left out take the defaults of the comments. */
export type LayoutBlock =
  /** A wrapped paragraph, left-aligned by default. */
  | ({ kind: 'text'; text: string; align?: TextAlign } & TextStyle)
  /** A wrapped label on the left and a value flush right on its first line. */
  | ({ kind: 'row'; left: string; right: string } & TextStyle)
  /** A horizontal line across the content width. */
  | { kind: 'rule'; style: RuleStyle }
  /** Vertical space, DEFAULT_GAP px unless given. */
  | { kind: 'gap'; height?: number }
  /** A square image of `size` px, centred on the paper. */
  | { kind: 'image'; url: string; size: number };

/** One thing to draw; a text op is one wrapped line whose `y` is the top of its line. */
export type DrawOp =
  | { kind: 'text'; text: string; x: number; y: number; font: string; align: TextAlign }
  | { kind: 'rule'; y: number; style: RuleStyle }
  | { kind: 'image'; img: CanvasImageSource; x: number; y: number; size: number };

export interface Layout {
  ops: DrawOp[];
  height: number;
}

/** The loaded image of each image URL, or null for one that failed or timed out. */
export type ImageMap = ReadonlyMap<string, CanvasImageSource | null>;

/** What layout needs of a canvas context: setting the font and measuring with it. */
export type MeasuringContext = Pick<CanvasRenderingContext2D, 'font' | 'measureText'>;

const CONTENT_WIDTH = PAPER_WIDTH - 2 * PAGE_MARGIN;
const RIGHT_EDGE = PAPER_WIDTH - PAGE_MARGIN;

/** The canvas font text of a block: "bold 32px ..." for a large bold one. */
export function fontFor(size: TextSize | undefined, bold: boolean | undefined): string {
  return `${bold ? 'bold ' : ''}${FONT_SIZES[size ?? 'normal']}px ${FONT_FAMILY}`;
}

/** Lays the blocks out from the top margin down; the height includes the bottom margin. */
export function layoutBlocks(blocks: readonly LayoutBlock[], images: ImageMap, context: MeasuringContext): Layout {
  const writer = new LayoutWriter(images, context);
  for (const block of blocks) writer.add(block);
  return writer.finish();
}

/** The same layout as layoutBlocks, passing `pacer` after each block. */
export async function layoutBlocksPaced(blocks: readonly LayoutBlock[], images: ImageMap, context: MeasuringContext, pacer: Pacer): Promise<Layout> {
  const writer = new LayoutWriter(images, context);
  for (const block of blocks) {
    writer.add(block);
    await pacer.checkpoint();
  }
  return writer.finish();
}

/** Lays blocks out one after the other, each below the one before. */
class LayoutWriter {
  private readonly ops: DrawOp[] = [];
  private y = PAGE_MARGIN;
  private readonly measure: (text: string, font: string) => number;

  constructor(
    private readonly images: ImageMap,
    context: MeasuringContext,
  ) {
    this.measure = measurerFor(context);
  }

  add(block: LayoutBlock): void {
    const { ops, measure } = this;
    switch (block.kind) {
      case 'gap':
        this.y += block.height ?? DEFAULT_GAP;
        break;
      case 'rule':
        ops.push({ kind: 'rule', y: this.y + RULE_OFFSET, style: block.style });
        this.y += RULE_BAND;
        break;
      case 'image': {
        // An image that did not load leaves no trace, not even its space.
        const img = this.images.get(block.url);
        if (!img) break;
        ops.push({ kind: 'image', img, x: (PAPER_WIDTH - block.size) / 2, y: this.y, size: block.size });
        this.y += block.size + IMAGE_SPACING;
        break;
      }
      case 'text': {
        const { font, lineHeight, indent } = textMetrics(block);
        const align = block.align ?? 'left';
        // Indent narrows centred and right-aligned text without moving it.
        const x = align === 'center' ? PAPER_WIDTH / 2 : align === 'right' ? RIGHT_EDGE : PAGE_MARGIN + indent;
        for (const line of wrapText(block.text, CONTENT_WIDTH - indent, (text) => measure(text, font))) {
          ops.push({ kind: 'text', text: line, x, y: this.y, font, align });
          this.y += lineHeight;
        }
        break;
      }
      case 'row': {
        const { y } = this;
        const { font, lineHeight, indent } = textMetrics(block);
        const rightWidth = measure(block.right, font);
        // The label keeps a third of the content width however long the value is; a longer
        // value overlaps it rather than being wrapped.
        const leftWidth = Math.max(CONTENT_WIDTH - indent - rightWidth - ROW_GAP, CONTENT_WIDTH / 3);
        const lines = wrapText(block.left, leftWidth, (text) => measure(text, font));
        lines.forEach((line, n) => {
          ops.push({ kind: 'text', text: line, x: PAGE_MARGIN + indent, y: y + n * lineHeight, font, align: 'left' });
        });
        ops.push({ kind: 'text', text: block.right, x: RIGHT_EDGE, y, font, align: 'right' });
        this.y += lines.length * lineHeight;
        break;
      }
    }
  }

  finish(): Layout {
    return { ops: this.ops, height: Math.ceil(this.y + PAGE_MARGIN) };
  }
}

function textMetrics(block: TextStyle) {
  return {
    font: fontFor(block.size, block.bold),
    lineHeight: FONT_SIZES[block.size ?? 'normal'] * LINE_HEIGHT_FACTOR,
    indent: (block.indent ?? 0) * INDENT_STEP,
  };
}

/**
 * Measures texts in a font, setting the context's font only when it changes. A receipt measures
 * the same texts again and again (prices, "x 2", add-on names, the words of a line as it grows),
 * and a measure shapes its text anew each time, so each width is kept once measured.
 */
function measurerFor(context: MeasuringContext): (text: string, font: string) => number {
  const widths = new Map<string, Map<string, number>>();
  let current: string | undefined;
  return (text, font) => {
    let known = widths.get(font);
    if (!known) widths.set(font, (known = new Map()));
    let width = known.get(text);
    if (width === undefined) {
      if (font !== current) {
        context.font = font;
        current = font;
      }
      width = context.measureText(text).width;
      known.set(text, width);
    }
    return width;
  };
}
