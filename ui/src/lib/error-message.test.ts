import { describe, expect, it } from 'vitest';
import { errorMessage } from './error-message';

describe('errorMessage', () => {
  it.each([
    { reason: 'Printer not found', expected: 'Printer not found' },
    { reason: new Error('Cannot reach the service'), expected: 'Cannot reach the service' },
    { reason: '', expected: 'Unknown error' },
    { reason: new Error(''), expected: 'Unknown error' },
    { reason: { code: 7 }, expected: 'Unknown error' },
    { reason: undefined, expected: 'Unknown error' },
  ])('shows $expected for $reason', ({ reason, expected }) => {
    expect(errorMessage(reason)).toBe(expected);
  });

  it('uses the caller fallback for a reason without text', () => {
    expect(errorMessage(null, 'Failed to start authentication')).toBe('Failed to start authentication');
  });
});
