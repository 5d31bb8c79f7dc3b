// Time from render request to answer of `handleRenderRequest` in headless chromium, for the
// control panel's test receipt and ticket: the path every print job takes through the page; and
// the render time of receipts of 3 to 3,000 items, against their length.

import { afterAll, beforeAll, expect, test } from 'vitest';
import { startHarness, type PageHarness } from '../tests/browser/harness';
import { openRenderPage } from '../tests/browser/render-session';

const WARM_UP_RUNS = 5;
const MEASURED_RUNS = 30;

let harness: PageHarness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

function percentile(sorted: number[], fraction: number): number {
  return sorted[Math.min(sorted.length - 1, Math.ceil(fraction * sorted.length) - 1)]!;
}

test.each(['receipt', 'ticket'] as const)('render of the test %s', async (event) => {
  const { context, page } = await openRenderPage(harness);
  try {
    const { times, height } = await page.evaluate(
      async ({ event, warmUp, runs }) => {
        const print = window.tavrelPrint!;
        const data = event === 'receipt' ? print.testReceiptPayload() : print.testTicketPayload();
        const times: number[] = [];
        let height = 0;
        for (let run = 0; run < warmUp + runs; run++) {
          const started = performance.now();
          const result = await print.handleRenderRequest({ jobId: `bench-${run}`, event, data });
          const elapsed = performance.now() - started;
          if ('error' in result) throw new Error(result.error);
          height = result.height;
          if (run >= warmUp) times.push(elapsed);
        }
        return { times, height };
      },
      { event, warmUp: WARM_UP_RUNS, runs: MEASURED_RUNS },
    );
    const sorted = [...times].sort((a, b) => a - b);
    const figure = (ms: number) => `${ms.toFixed(1)} ms`;
    console.log(
      `renderer ${event} (576x${height}): median ${figure(percentile(sorted, 0.5))}, p90 ${figure(percentile(sorted, 0.9))}, ` +
        `min ${figure(sorted[0]!)}, max ${figure(sorted.at(-1)!)} over ${MEASURED_RUNS} runs (target under 100 ms)`,
    );
    expect(times).toHaveLength(MEASURED_RUNS);
  } finally {
    await context.close();
  }
});

// Fewer runs of the longer receipts: one of 3,000 items takes seconds.
const LENGTHS = [
  [3, 10],
  [30, 5],
  [300, 3],
  [3000, 1],
] as const;

test('render time against the length of the receipt', async () => {
  const { context, page } = await openRenderPage(harness);
  try {
    for (const [items, runs] of LENGTHS) {
      const { times, height } = await page.evaluate(
        async ({ items, runs }) => {
          const print = window.tavrelPrint!;
          const data = print.testReceiptPayloadWithItems(items);
          // One render first, so that the font and the code are warm.
          await print.handleRenderRequest({ jobId: 'warm-up', event: 'receipt', data: print.testReceiptPayload() });
          const times: number[] = [];
          let height = 0;
          for (let run = 0; run < runs; run++) {
            const started = performance.now();
            const result = await print.handleRenderRequest({ jobId: `length-${run}`, event: 'receipt', data });
            times.push(performance.now() - started);
            if ('error' in result) throw new Error(result.error);
            height = result.height;
          }
          return { times, height };
        },
        { items, runs },
      );
      const median = percentile([...times].sort((a, b) => a - b), 0.5);
      console.log(`renderer receipt of ${items} items (576x${height}): median ${median.toFixed(0)} ms, ${(median / items).toFixed(2)} ms per item over ${runs} runs`);
      expect(times).toHaveLength(runs);
    }
  } finally {
    await context.close();
  }
});
