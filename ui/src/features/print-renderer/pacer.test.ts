import { describe, expect, test } from 'vitest';
import { Pacer } from './pacer';

describe('Pacer', () => {
  /** Busy work of `ms` on the one thread, as a step of layout or drawing is. */
  const work = (ms: number) => {
    const end = performance.now() + ms;
    while (performance.now() < end) {
      // Busy.
    }
  };

  /** A long render of `steps` steps of 2 ms, passing the pacer after each and noting each in `log`. */
  async function longRender(pacer: Pacer, steps: number, log: string[]) {
    for (let step = 0; step < steps; step++) {
      work(2);
      log.push('step');
      await pacer.checkpoint();
    }
  }

  test('lets a task that waits run during a long render, not only at its end', async () => {
    const log: string[] = [];
    const channel = new MessageChannel();
    channel.port1.onmessage = () => log.push('event');
    channel.port2.postMessage(null);
    await longRender(new Pacer(undefined, 10), 40, log);
    channel.port1.close();
    // The event came in between two steps, not after the last.
    const event = log.indexOf('event');
    expect(event).toBeGreaterThan(0);
    expect(event).toBeLessThan(log.length - 1);
  });

  test('stops a render at its next checkpoint once cancelled, with the signal\'s reason', async () => {
    const controller = new AbortController();
    const log: string[] = [];
    const channel = new MessageChannel();
    // The cancel arrives as the agent's event does, while the render runs.
    channel.port1.onmessage = () => controller.abort();
    channel.port2.postMessage(null);
    const outcome = await longRender(new Pacer(controller.signal, 10), 1000, log).then(
      () => 'finished',
      (error: unknown) => (error instanceof DOMException ? error.name : String(error)),
    );
    channel.port1.close();
    expect(outcome).toBe('AbortError');
    expect(log.length).toBeLessThan(20);
  });

  test('stops after a load it waited for once cancelled meanwhile', async () => {
    const controller = new AbortController();
    const pacer = new Pacer(controller.signal);
    const load = Promise.resolve('font').then((value) => {
      controller.abort();
      return value;
    });
    await expect(pacer.wait(load)).rejects.toMatchObject({ name: 'AbortError' });
    await expect(new Pacer().wait(Promise.resolve('font'))).resolves.toBe('font');
  });

  test('stops waiting for a load that never ends once cancelled', async () => {
    const controller = new AbortController();
    const waiting = new Pacer(controller.signal).wait(new Promise<string>(() => {}));
    controller.abort();
    await expect(waiting).rejects.toMatchObject({ name: 'AbortError' });
  });
});
