import type { ConnectionStatus } from '../../lib/native-types';

/**
 * How the header shows each connection status: its label, the dot's colour, and whether it pulses
 * (a few times, as the status begins). Live is a steady dot: it is the state of an agent that sits
 * idle all day.
 */
export const CONNECTION_STATUS_DISPLAY: Record<ConnectionStatus, { label: string; dotClassName: string; pulse: boolean }> = {
  connected: { label: 'Live', dotClassName: 'bg-emerald-500', pulse: false },
  connecting: { label: 'Connecting', dotClassName: 'bg-amber-500', pulse: true },
  disconnected: { label: 'Offline', dotClassName: 'bg-slate-500', pulse: false },
  error: { label: 'Error', dotClassName: 'bg-rose-500', pulse: false },
};
