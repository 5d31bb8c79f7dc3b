import { afterEach, describe, expect, test, vi } from 'vitest';

afterEach(() => {
  vi.unstubAllEnvs();
});
import { capitalize, formatDateTime, formatPriceAddon } from './format';

describe('capitalize', () => {
  test.each([
    ['cash', 'Cash'],
    ['', ''],
    ['aBA', 'ABA'],
    ['ßa', 'SSa'], // the full case mapping, not a single character
    ['\u{10428}x', '\u{10400}x'], // a letter outside the first plane is one character
    ['ការ', 'ការ'],
  ])('%j becomes %j', (text, expected) => {
    expect(capitalize(text)).toBe(expected);
  });
});

describe('formatPriceAddon', () => {
  test.each([
    [0.5, 2, ' (+$0.50 x 2)'],
    [0.5, 1, ' (+$0.50)'],
    [0.5, 1.5, ' (+$0.50 x 1.5)'],
    [0, 2, ''],
    [-1, 2, ''],
  ])('price %d, quantity %d gives %j', (price, quantity, text) => {
    expect(formatPriceAddon(price, quantity)).toBe(text);
  });
});

describe('formatDateTime', () => {
  test('a text that is not a date gives the invalid-date text', () => {
    expect(formatDateTime('yesterday at noon')).toBe('Invalid Date');
  });

  // The receipt shows the local time, so each row fixes the zone it is read in; half-hour
  // zones move the minutes too.
  test.each([
    { zone: 'UTC', minutes: ':20:30' },
    { zone: 'Asia/Kolkata', minutes: ':50:30' },
    { zone: 'America/St_Johns', minutes: ':50:30' },
  ])('an instant is written with its local date and time in $zone', ({ zone, minutes }) => {
    vi.stubEnv('TZ', zone);
    const text = formatDateTime('2024-05-01T10:20:30Z');
    expect(text).toMatch(/2024/);
    expect(text).toContain(minutes);
  });
});
