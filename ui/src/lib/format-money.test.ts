import { formatMoney } from './format-money';
import { describe, expect, test } from 'vitest';

describe('formatMoney', () => {
  test.each([
    [12.65, '$12.65'],
    [-1.5, '-$1.50'],
    [0, '$0.00'],
    [-0.004, '-$0.00'],
    [0.125, '$0.13'], // an exact tie goes to the larger magnitude
    [-0.125, '-$0.13'],
    [1.005, '$1.00'], // the binary value lies just below the tie
    [1234567.891, '$1234567.89'],
  ])('%d is %s', (amount, text) => {
    expect(formatMoney(amount)).toBe(text);
  });
});
