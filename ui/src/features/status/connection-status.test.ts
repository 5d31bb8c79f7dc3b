import { describe, expect, it } from 'vitest';
import { parseConnectionStatus } from './connection-status';

describe('parseConnectionStatus', () => {
  it.each([
    [{ status: 'disconnected' }, 'disconnected'],
    [{ status: 'connecting' }, 'connecting'],
    [{ status: 'connected' }, 'connected'],
    [{ status: 'error' }, 'error'],
    [{ status: 'Connected' }, null],
    [{ status: 'online' }, null],
    [{ state: 'connected' }, null],
    [{}, null],
    ['connected', null],
    [null, null],
    [undefined, null],
  ])('reads %j as %j', (payload, expected) => {
    expect(parseConnectionStatus(payload)).toBe(expected);
  });
});
