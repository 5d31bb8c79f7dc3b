// How the printer list shows a printer's state: the state text the agent reports, with a dot of
// the matching colour. A printer is ready (and counts as online) while it is idle or printing.

import type { PrinterRecord } from '../../lib/native-types';

export interface PrinterStateDisplay {
  /** The state text as the agent reports it ("unknown" for anything else). */
  text: string;
  dot: string;
  pulse: boolean;
  ready: boolean;
}

const STATE_DISPLAY: Record<string, Omit<PrinterStateDisplay, 'text'>> = {
  idle: { dot: 'bg-emerald-500', pulse: false, ready: true },
  printing: { dot: 'bg-emerald-500', pulse: true, ready: true },
  paused: { dot: 'bg-amber-500', pulse: false, ready: false },
  offline: { dot: 'bg-slate-500', pulse: false, ready: false },
};

const UNKNOWN: Omit<PrinterStateDisplay, 'text'> = { dot: 'bg-slate-500', pulse: false, ready: false };

export function printerStateDisplay(state: unknown): PrinterStateDisplay {
  const known = typeof state === 'string' && Object.hasOwn(STATE_DISPLAY, state) ? state : undefined;
  const display = known === undefined ? undefined : STATE_DISPLAY[known];
  return known === undefined || display === undefined ? { text: 'unknown', ...UNKNOWN } : { text: known, ...display };
}

/** The printers that can print now: the "Online" figure. */
export function readyPrinterCount(printers: readonly PrinterRecord[]): number {
  return printers.filter((printer) => printerStateDisplay(printer.state).ready).length;
}
