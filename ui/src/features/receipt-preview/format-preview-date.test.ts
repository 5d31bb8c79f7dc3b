import { formatPreviewDate } from './format-preview-date';
import { afterEach, describe, expect, it, vi } from 'vitest';

afterEach(() => {
  vi.unstubAllEnvs();
});

describe('formatPreviewDate', () => {
  // The local time is what the user reads, so each row fixes the time zone it is read in.
  it.each([
    { zone: 'UTC', iso: '2025-01-05T09:07:00.000Z', shown: '2025/01/05 09:07' },
    { zone: 'UTC', iso: '2025-12-31T23:59:59.999Z', shown: '2025/12/31 23:59' },
    { zone: 'Asia/Phnom_Penh', iso: '2025-12-31T17:30:00.000Z', shown: '2026/01/01 00:30' },
    { zone: 'America/New_York', iso: '2025-03-01T04:05:00.000Z', shown: '2025/02/28 23:05' },
  ])('$iso reads $shown in $zone', ({ zone, iso, shown }) => {
    vi.stubEnv('TZ', zone);
    expect(formatPreviewDate(iso)).toBe(shown);
  });
});
