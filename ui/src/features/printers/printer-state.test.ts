import { describe, expect, it } from 'vitest';
import { printerStateDisplay, readyPrinterCount } from './printer-state';

describe('printerStateDisplay', () => {
  it.each([
    ['idle', 'idle', 'bg-emerald-500', true],
    ['printing', 'printing', 'bg-emerald-500', true],
    ['paused', 'paused', 'bg-amber-500', false],
    ['offline', 'offline', 'bg-slate-500', false],
    ['unknown', 'unknown', 'bg-slate-500', false],
    ['ready', 'unknown', 'bg-slate-500', false],
    [undefined, 'unknown', 'bg-slate-500', false],
    ['toString', 'unknown', 'bg-slate-500', false],
  ])('%j shows %j with %s, ready %s', (state, text, dot, ready) => {
    expect(printerStateDisplay(state)).toMatchObject({ text, dot, ready });
  });
});

describe('readyPrinterCount', () => {
  it('counts the idle and printing printers only', () => {
    const printers = ['idle', 'paused', 'printing', 'offline', 'unknown', 'idle'].map((state, index) => ({ name: `P${index}`, state }));
    expect(readyPrinterCount(printers)).toBe(3);
    expect(readyPrinterCount([])).toBe(0);
  });
});
