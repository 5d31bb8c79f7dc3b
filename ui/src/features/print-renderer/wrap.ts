// Word wrap for the printed page. Khmer is written without spaces between words, so the words
// come from the web view's Unicode segmentation (dictionary word breaks), and a word too wide for
// the line is broken between grapheme clusters, never inside one.

/** The drawn width of a text, in px. */
export type MeasureText = (text: string) => number;

export type Granularity = 'word' | 'grapheme';

/**
 * Splits a text into words (white space and punctuation as segments of their own) or grapheme
 * clusters. Without Intl.Segmenter, words are runs of white space and runs of anything else, and
 * graphemes are code points.
 */
export function segmentText(text: string, granularity: Granularity): string[] {
  if (typeof Intl.Segmenter === 'function') {
    return Array.from(segmenter(granularity).segment(text), (part) => part.segment);
  }
  return granularity === 'word' ? (text.match(/\s+|\S+/gu) ?? []) : Array.from(text);
}

// A segmenter loads its break rules when made, so each granularity is made once.
const segmenters = new Map<Granularity, Intl.Segmenter>();
function segmenter(granularity: Granularity): Intl.Segmenter {
  let made = segmenters.get(granularity);
  if (!made) {
    made = new Intl.Segmenter(undefined, { granularity });
    segmenters.set(granularity, made);
  }
  return made;
}

const isBlank = (text: string) => text.trim() === '';

/**
 * Breaks `text` into lines no wider than `maxWidth` where it can: at line feeds, then between
 * words, then between grapheme clusters of a word that is too wide on its own. A line keeps its
 * leading white space only at the start of a paragraph and loses its trailing white space.
 * Always at least one line.
 */
export function wrapText(text: string, maxWidth: number, measure: MeasureText): string[] {
  const lines: string[] = [];
  let current = '';

  const finishLine = () => {
    if (!isBlank(current)) lines.push(current.trimEnd());
    current = '';
  };
  const addPiece = (piece: string) => {
    if (current === '' || measure(current + piece) <= maxWidth) {
      current += piece;
    } else {
      finishLine();
      current = piece.trimStart();
    }
  };

  for (const paragraph of text.split('\n')) {
    if (paragraph === '') {
      lines.push('');
      continue;
    }
    // Most paragraphs fit their line. A text is never narrower than a part of it, so every word
    // and every start of such a paragraph fits too, and the loop below would take it whole: one
    // measure then stands for the segmentation and the measures of each word.
    if (measure(paragraph) <= maxWidth) {
      current = paragraph;
      finishLine();
      continue;
    }
    for (const word of segmentText(paragraph, 'word')) {
      if (measure(word) <= maxWidth) addPiece(word);
      else segmentText(word, 'grapheme').forEach(addPiece);
    }
    finishLine();
  }
  return lines.length > 0 ? lines : [''];
}
