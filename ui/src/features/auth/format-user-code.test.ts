import { formatUserCode } from './format-user-code';
import { describe, expect, it } from 'vitest';

describe('formatUserCode', () => {
  it.each([
    ['', ''],
    ['AB', 'AB'],
    ['ABCD', 'ABCD'],
    ['ABCDE', 'ABC-DE'],
    ['ABCD1234', 'ABCD-1234'],
    ['ABCDE1234', 'ABCDE-1234'],
    ['AB-CD', 'AB--CD'],
    ['ABCD-WXYZ', 'ABCD--WXYZ'],
  ])('%j is shown as %j', (code, shown) => {
    expect(formatUserCode(code)).toBe(shown);
  });
});
