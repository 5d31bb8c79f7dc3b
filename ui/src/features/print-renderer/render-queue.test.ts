import { describe, expect, test } from 'vitest';
import { RenderQueue } from './render-queue';

interface Request {
  jobId: string;
}

/** A render the test finishes by hand; `ended` tells how it ended. */
interface Held {
  jobId: string;
  signal: AbortSignal;
  finish(): void;
  ended?: 'finished' | 'stopped';
}

/** A queue whose renders wait until the test finishes them, with the answers it gave. */
function heldQueue() {
  const started: Held[] = [];
  const answers: string[] = [];
  const queue = new RenderQueue<Request, string>(
    (request, signal) =>
      new Promise<string>((resolve, reject) => {
        const held: Held = {
          jobId: request.jobId,
          signal,
          finish: () => {
            held.ended = 'finished';
            resolve(`answer ${request.jobId}`);
          },
        };
        // As the renderer does at its next yield point once it is cancelled.
        signal.addEventListener('abort', () => {
          held.ended = 'stopped';
          reject(signal.reason);
        });
        started.push(held);
      }),
    (answer) => answers.push(answer),
  );
  return { queue, started, answers, jobs: () => started.map((held) => held.jobId) };
}

/** Lets every promise reaction that is due run. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('RenderQueue', () => {
  test('renders one request at a time, in the order they came, and answers each', async () => {
    const { queue, started, answers, jobs } = heldQueue();
    for (const jobId of ['a', 'b', 'c']) queue.add({ jobId });
    await settle();
    expect(jobs()).toEqual(['a']);

    started[0]!.finish();
    await settle();
    expect(jobs()).toEqual(['a', 'b']);
    expect(answers).toEqual(['answer a']);

    started[1]!.finish();
    await settle();
    started[2]!.finish();
    await settle();
    expect(answers).toEqual(['answer a', 'answer b', 'answer c']);

    // An empty queue starts again with the next request.
    queue.add({ jobId: 'd' });
    await settle();
    expect(jobs()).toEqual(['a', 'b', 'c', 'd']);
  });

  test('a cancelled request that waits is never rendered nor answered', async () => {
    const { queue, started, answers, jobs } = heldQueue();
    for (const jobId of ['a', 'b', 'c']) queue.add({ jobId });
    queue.cancel('b');
    await settle();
    started[0]!.finish();
    await settle();
    started[1]!.finish();
    await settle();
    expect(jobs()).toEqual(['a', 'c']);
    expect(answers).toEqual(['answer a', 'answer c']);
  });

  test('a cancelled running render is stopped, not answered, and the next one starts', async () => {
    const { queue, started, answers, jobs } = heldQueue();
    queue.add({ jobId: 'a' });
    queue.add({ jobId: 'b' });
    await settle();
    queue.cancel('a');
    expect(started[0]!.signal.aborted).toBe(true);
    await settle();
    expect(started[0]!.ended).toBe('stopped');
    expect(jobs()).toEqual(['a', 'b']);
    expect(started[1]!.signal.aborted).toBe(false);

    started[1]!.finish();
    await settle();
    expect(answers).toEqual(['answer b']);
  });

  test('a render that ends with a result after its cancel is not answered either', async () => {
    const answers: string[] = [];
    // As handleRenderRequest does: a render stopped by its signal ends with an error result.
    const queue = new RenderQueue<Request, string>(
      (request, signal) => new Promise((resolve) => signal.addEventListener('abort', () => resolve(`error of ${request.jobId}`))),
      (answer) => answers.push(answer),
    );
    queue.add({ jobId: 'a' });
    queue.add({ jobId: 'b' });
    await settle();
    queue.cancel('a');
    await settle();
    queue.cancel('b');
    await settle();
    expect(answers).toEqual([]);
  });

  test.each([
    ['a job that never came', 'z'],
    ['a job already answered', 'a'],
  ])('cancelling %s changes nothing', async (_, jobId) => {
    const { queue, started, answers, jobs } = heldQueue();
    queue.add({ jobId: 'a' });
    await settle();
    started[0]!.finish();
    queue.add({ jobId: 'b' });
    queue.add({ jobId: 'c' });
    await settle();
    queue.cancel(jobId);
    started[1]!.finish();
    await settle();
    started[2]!.finish();
    await settle();
    expect(jobs()).toEqual(['a', 'b', 'c']);
    expect(answers).toEqual(['answer a', 'answer b', 'answer c']);
  });
});
