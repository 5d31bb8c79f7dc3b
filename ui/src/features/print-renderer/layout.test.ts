import { describe, expect, test } from 'vitest';
import { fontFor, layoutBlocks, type DrawOp, type ImageMap, type LayoutBlock, type MeasuringContext } from './layout';

const NORMAL = '24px "Noto Sans Khmer", sans-serif';
const LARGE_BOLD = 'bold 32px "Noto Sans Khmer", sans-serif';

/** A measuring context of 10 px per UTF-16 unit in every font, which records the fonts it is given. */
class FixedWidthContext implements MeasuringContext {
  font = '';
  fonts: string[] = [];
  measureText(text: string) {
    this.fonts.push(this.font);
    return { width: text.length * 10 } as TextMetrics;
  }
}

const logo = { width: 96, height: 96 } as unknown as CanvasImageSource;
const layout = (blocks: LayoutBlock[], images: ImageMap = new Map()) => layoutBlocks(blocks, images, new FixedWidthContext());
const textOps = (ops: DrawOp[]) => ops.flatMap((op) => (op.kind === 'text' ? [op] : []));

describe('fontFor', () => {
  test.each([
    [undefined, undefined, NORMAL],
    ['normal', false, NORMAL],
    ['large', false, '32px "Noto Sans Khmer", sans-serif'],
    ['large', true, LARGE_BOLD],
    ['normal', true, 'bold 24px "Noto Sans Khmer", sans-serif'],
  ] as const)('size %s, bold %s', (size, bold, font) => {
    expect(fontFor(size, bold)).toBe(font);
  });
});

describe('layoutBlocks', () => {
  test.each<[string, LayoutBlock[], number]>([
    ['no blocks: the two margins', [], 16],
    ['one normal line', [{ kind: 'text', text: 'Hello' }], 52],
    ['one large line', [{ kind: 'text', text: 'Hello', size: 'large' }], 64],
    ['an empty text is one line', [{ kind: 'text', text: '' }], 52],
    ['two paragraphs and an empty one', [{ kind: 'text', text: 'a\n\nb' }], 8 + 3 * 36 + 8],
    ['a gap without height', [{ kind: 'gap' }], 26],
    ['a gap of 30', [{ kind: 'gap', height: 30 }], 46],
    ['a fractional gap is rounded up at the end', [{ kind: 'gap', height: 2.25 }, { kind: 'gap', height: 0.5 }], 19],
    ['a rule', [{ kind: 'rule', style: 'dotted' }], 28],
    ['an image that loaded', [{ kind: 'image', url: 'logo', size: 96 }], 16 + 96 + 6],
    ['an image that did not load', [{ kind: 'image', url: 'missing', size: 96 }], 16],
    ['an image given as failed', [{ kind: 'image', url: 'failed', size: 96 }], 16],
    ['a row of one line', [{ kind: 'row', left: 'Total', right: '$1.00', size: 'large' }], 64],
  ])('%s', (_, blocks, height) => {
    const result = layout(blocks, new Map([['logo', logo], ['failed', null]]));
    expect(result.height).toBe(height);
  });

  test('blocks stack from the top margin: a rule line 4 px into its band, then the text below it', () => {
    const { ops } = layout([{ kind: 'gap' }, { kind: 'rule', style: 'dashed' }, { kind: 'text', text: 'x' }]);
    expect(ops).toEqual([
      { kind: 'rule', y: 22, style: 'dashed' },
      { kind: 'text', text: 'x', x: 8, y: 30, font: NORMAL, align: 'left' },
    ]);
  });

  test('an image is centred on the paper and followed by 6 px', () => {
    const { ops } = layout([{ kind: 'image', url: 'logo', size: 96 }, { kind: 'text', text: 'x' }], new Map([['logo', logo]]));
    expect(ops).toEqual([
      { kind: 'image', img: logo, x: 240, y: 8, size: 96 },
      { kind: 'text', text: 'x', x: 8, y: 110, font: NORMAL, align: 'left' },
    ]);
  });

  // 55 units: fits the 560 px content width, not a width narrowed by an indent.
  const long = 'a'.repeat(55);
  test.each<[string, LayoutBlock, number, number[]]>([
    ['left, no indent', { kind: 'text', text: long }, 8, [55]],
    ['left, indent 1', { kind: 'text', text: long, indent: 1 }, 24, [54, 1]],
    ['centre, indent 1: still on the middle', { kind: 'text', text: long, align: 'center', indent: 1 }, 288, [54, 1]],
    ['right, indent 2: still on the right margin', { kind: 'text', text: long, align: 'right', indent: 2 }, 568, [52, 3]],
  ])('text %s', (_, block, x, lengths) => {
    const lines = textOps(layout([block]).ops);
    expect(lines.map((op) => op.text.length)).toEqual(lengths);
    expect(lines.map((op) => op.x)).toEqual(lengths.map(() => x));
    expect(lines.map((op) => op.y)).toEqual(lengths.map((_, n) => 8 + n * 36));
  });

  test('a row wraps its label beside the value, which sits on the first line', () => {
    // 560 - 16 (indent) - 100 (value) - 12 (gap) = 432 px: 43 units a line.
    const { ops, height } = layout([{ kind: 'row', left: 'b'.repeat(50), right: 'c'.repeat(10), indent: 1, bold: true, size: 'large' }]);
    expect(ops).toEqual([
      { kind: 'text', text: 'b'.repeat(43), x: 24, y: 8, font: LARGE_BOLD, align: 'left' },
      { kind: 'text', text: 'b'.repeat(7), x: 24, y: 56, font: LARGE_BOLD, align: 'left' },
      { kind: 'text', text: 'c'.repeat(10), x: 568, y: 8, font: LARGE_BOLD, align: 'right' },
    ]);
    expect(height).toBe(8 + 2 * 48 + 8);
  });

  test('a row whose value is 500 px wide still wraps its label at a third of the content width', () => {
    // 186.67 px holds 18 units.
    const { ops, height } = layout([{ kind: 'row', left: 'b'.repeat(20), right: 'c'.repeat(50) }]);
    expect(textOps(ops).map((op) => [op.text.length, op.x, op.y])).toEqual([
      [18, 8, 8],
      [2, 8, 44],
      [50, 568, 8],
    ]);
    expect(height).toBe(8 + 2 * 36 + 8);
  });

  test('a text is measured once per font, however often it is laid out', () => {
    const context = new FixedWidthContext();
    const row = { kind: 'row', left: 'Latte', right: '$1.00' } as const;
    layoutBlocks([row, row, { ...row, bold: true }, row], new Map(), context);
    // "Latte" and "$1.00" in the normal font, then both in bold.
    expect(context.fonts).toEqual([NORMAL, NORMAL, 'bold 24px "Noto Sans Khmer", sans-serif', 'bold 24px "Noto Sans Khmer", sans-serif']);
  });

  test('texts are measured in the font they are drawn in', () => {
    const context = new FixedWidthContext();
    layoutBlocks([{ kind: 'row', left: 'a', right: 'b', size: 'large', bold: true }, { kind: 'text', text: 'c' }], new Map(), context);
    expect(new Set(context.fonts)).toEqual(new Set([LARGE_BOLD, NORMAL]));
    expect(context.fonts[0]).toBe(LARGE_BOLD);
    expect(context.fonts.at(-1)).toBe(NORMAL);
  });
});
