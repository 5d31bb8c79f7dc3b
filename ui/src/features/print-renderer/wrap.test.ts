import { afterEach, describe, expect, test, vi } from 'vitest';
import { segmentText, wrapText } from './wrap';

/** 10 px per UTF-16 unit: widths that a reader can check by counting. */
const measure = (text: string) => text.length * 10;

describe('wrapText', () => {
  test.each([
    ['an empty text is one empty line', '', 100, ['']],
    ['spaces only are one empty line', '    ', 100, ['']],
    ['two line feeds leave an empty line between', 'ab\n\ncd', 100, ['ab', '', 'cd']],
    ['a word and one line feed are two lines', 'ab\n', 100, ['ab', '']],
    ['a paragraph of spaces emits nothing', 'ab\n   \ncd', 100, ['ab', 'cd']],
    ['only line feeds break paragraphs', 'ab\rcd', 100, ['ab\rcd']],
    ['a line that fits is kept whole', 'hello world', 110, ['hello world']],
    ['words wrap at the space, which is dropped', 'hello world', 100, ['hello', 'world']],
    ['a line fills up to exactly the width', 'ab cd ef', 50, ['ab cd', 'ef']],
    ['trailing white space is removed', 'ab   ', 100, ['ab']],
    ['the first line keeps its leading white space', '  ab cd', 50, ['  ab', 'cd']],
    ['a wrapped line loses its leading white space', 'abcd    efgh', 50, ['abcd', 'efgh']],
    ['a wide word starts on the line of earlier words', 'ab abcdefgh', 50, ['ab ab', 'cdefg', 'h']],
    ['a wide word alone is broken into full lines', 'abcdefghij', 40, ['abcd', 'efgh', 'ij']],
    ['a cluster wider than the line stands alone', 'abc', 5, ['a', 'b', 'c']],
    ['punctuation is a word of its own', 'ab,cd', 30, ['ab,', 'cd']],
    ['a combining mark stays with its letter', 'e\u0301e\u0301e\u0301', 40, ['e\u0301e\u0301', 'e\u0301']],
    ['an emoji sequence is one cluster', '\u{1F469}\u200D\u{1F373}\u{1F469}\u200D\u{1F373}', 50, ['\u{1F469}\u200D\u{1F373}', '\u{1F469}\u200D\u{1F373}']],
  ])('%s', (_, text, width, lines) => {
    expect(wrapText(text, width, measure)).toEqual(lines);
  });

  test('a paragraph that fits its line takes one measure, however many words it has', () => {
    const measured: string[] = [];
    const counting = (text: string) => {
      measured.push(text);
      return measure(text);
    };
    expect(wrapText('Iced Latte 12 x2\nLarge (+$0.50 x 2)', 300, counting)).toEqual(['Iced Latte 12 x2', 'Large (+$0.50 x 2)']);
    expect(measured).toEqual(['Iced Latte 12 x2', 'Large (+$0.50 x 2)']);
  });

  test('Khmer, written without spaces, wraps at dictionary word boundaries', () => {
    // សួស្តី | ពិភពលោក: the first word is 6 units, the whole text 13.
    expect(wrapText('សួស្តីពិភពលោក', 100, measure)).toEqual(['សួស្តី', 'ពិភពលោក']);
  });

  test('a Khmer word too wide for the line is broken between clusters, never inside one', () => {
    // The clusters of សួស្តី are សួ (2 units) and ស្តី (4 units).
    expect(wrapText('សួស្តី', 50, measure)).toEqual(['សួ', 'ស្តី']);
  });
});

describe('segmentText', () => {
  test('words keep spaces and punctuation as segments of their own', () => {
    expect(segmentText('បាយឆា (Fried Rice)', 'word')).toEqual(['បាយ', 'ឆា', ' ', '(', 'Fried', ' ', 'Rice', ')']);
  });

  describe('without Intl.Segmenter', () => {
    afterEach(() => {
      vi.unstubAllGlobals();
    });

    test.each([
      ['word', 'ab  c,d\te', ['ab', '  ', 'c,d', '\t', 'e']],
      ['word', '', []],
      ['grapheme', 'e\u0301\u{1F600}', ['e', '\u0301', '\u{1F600}']],
    ] as const)('%s segments of %j are runs and code points', (granularity, text, segments) => {
      vi.stubGlobal('Intl', { ...Intl, Segmenter: undefined });
      expect(segmentText(text, granularity)).toEqual(segments);
    });
  });
});
