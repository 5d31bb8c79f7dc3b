// Long renders share the page's one thread with the agent's events: a receipt of thousands of
// items takes seconds to lay out, draw and pack, and meanwhile the page must still hear that the
// agent gave the render up, and the request that follows. So the render's loops pass a Pacer
// after each step, and it hands the thread back to the event loop once a slice of work is used
// up. The hand-over is a MessageChannel message, a task that runs at once: the agent's window
// is usually hidden while it prints, and a hidden page throttles timers and runs no animation
// frames.

import { YIELD_SLICE_MS } from './constants';

/** The next turn of the event loop, after the tasks already waiting (the agent's events among them). */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    const { port1, port2 } = new MessageChannel();
    port1.onmessage = () => {
      port1.close();
      port2.close();
      resolve();
    };
    port2.postMessage(null);
  });
}

/** Paces one render: yields every `sliceMs` of work and stops it once `signal` is aborted. */
export class Pacer {
  private sliceStart = performance.now();

  constructor(
    readonly signal: AbortSignal = new AbortController().signal,
    private readonly sliceMs: number = YIELD_SLICE_MS,
  ) {}

  /**
   * Called between steps of work: yields to the event loop when the slice is used up. Rejects
   * with the signal's reason once the render was cancelled, before or during the yield.
   */
  async checkpoint(): Promise<void> {
    this.signal.throwIfAborted();
    if (performance.now() - this.sliceStart < this.sliceMs) return;
    await nextTask();
    this.signal.throwIfAborted();
    this.sliceStart = performance.now();
  }

  /**
   * Waits for `work` (a font or image load), and stops as soon as the render is cancelled: an
   * image may take seconds to load or fail, and the next request must not wait for it.
   */
  async wait<T>(work: Promise<T>): Promise<T> {
    this.signal.throwIfAborted();
    const signal = this.signal;
    let stop = () => {};
    const cancelled = new Promise<never>((_, reject) => {
      stop = () => reject(signal.reason);
      signal.addEventListener('abort', stop, { once: true });
    });
    try {
      return await Promise.race([work, cancelled]);
    } finally {
      signal.removeEventListener('abort', stop);
      this.sliceStart = performance.now();
    }
  }
}
