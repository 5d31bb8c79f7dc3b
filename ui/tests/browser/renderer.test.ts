// The print renderer in headless chromium: real canvas, real font, real image loading. The
// rasters of the test documents are written to test-results/ to be looked at.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { startHarness, type PageHarness } from './harness';
import { squarePng } from './png';
import { decodeRaster, inkBounds, isInk, openRenderPage, rasterRow, renderInPage, saveRaster, type Raster } from './render-session';

type Result = { jobId: string; bitmapBase64: string; width: number; height: number } | { jobId: string; error: string };

let harness: PageHarness;
let context: BrowserContext;
let page: Page;

/** Serves the test images on the page's own origin; /slow.png never answers. */
async function serveImages(target: Page) {
  await target.route('**/black.png', (route) => route.fulfill({ contentType: 'image/png', body: squarePng(96, 0) }));
  await target.route('**/missing.png', (route) => route.fulfill({ status: 404, body: 'not here' }));
  await target.route('**/slow.png', () => {});
}

beforeAll(async () => {
  harness = await startHarness();
  ({ context, page } = await openRenderPage(harness));
  await serveImages(page);
});
afterAll(async () => {
  await context?.close();
  await harness?.close();
});

function raster(result: Result): Raster {
  if ('error' in result) throw new Error(`expected a raster, got the error "${result.error}"`);
  return decodeRaster(result);
}

async function handle(request: { jobId: string; event: string; data: unknown }, target: Page = page): Promise<Result> {
  return target.evaluate((request) => window.tavrelPrint!.handleRenderRequest(request), request);
}

describe('heights and raster layout', () => {
  test('an empty block list is 576 x 16 px of 1,152 zero bytes', async () => {
    const empty = await renderInPage(page, []);
    expect([empty.width, empty.height, empty.bytes.length]).toEqual([576, 16, 1152]);
    expect(empty.bytes.every((byte) => byte === 0)).toBe(true);
  });

  test.each<[string, unknown[], number]>([
    ['one normal line', [{ kind: 'text', text: 'Hello' }], 52],
    ['one large line', [{ kind: 'text', text: 'Hello', size: 'large', bold: true }], 64],
    ['one Khmer line', [{ kind: 'text', text: 'សួស្តីពិភពលោក' }], 52],
    ['a gap without height', [{ kind: 'gap' }], 26],
    ['a rule', [{ kind: 'rule', style: 'dashed' }], 28],
    ['a row of one line', [{ kind: 'row', left: 'Subtotal:', right: '$11.50' }], 52],
    ['three paragraphs', [{ kind: 'text', text: 'one\ntwo\nthree' }], 8 + 3 * 36 + 8],
  ])('%s', async (_, blocks, height) => {
    const result = await renderInPage(page, blocks);
    expect([result.width, result.height, result.bytes.length]).toEqual([576, height, 72 * height]);
  });

  test.each([
    // Dashed: 8 px on from x = 8, then 6 off: columns 8..15 on, 16..21 off, 22..29 on.
    ['dashed', 0xff, 0x03],
    // Dotted: 2 on, 4 off: columns 8, 9, 14, 15 on in byte 1, then 20, 21 in byte 2.
    ['dotted', 0xc3, 0x0c],
    ['solid', 0xff, 0xff],
  ])('a %s rule lies 3 to 5 px into its band, from x = 8 to 568, leftmost pixel in bit 0x80', async (style, first, second) => {
    const result = await renderInPage(page, [{ kind: 'rule', style }]);
    // The band starts at the 8 px margin; the 2 px line covers rows 11 and 12.
    expect(inkBounds(result)).toMatchObject({ top: 11, bottom: 12, left: 8 });
    for (const r of [11, 12]) {
      const row = rasterRow(result, r);
      expect([row[0], row[1], row[2]]).toEqual([0x00, first, second]);
      expect(row[71]).toBe(0x00);
    }
    if (style === 'solid') expect(inkBounds(result)!.right).toBe(567);
  });

  test.each([
    ['left', 8, (b: { left: number }) => b.left - 8],
    ['center', 288, (b: { left: number; right: number }) => (b.left + b.right + 1) / 2 - 288],
    ['right', 568, (b: { right: number }) => 567 - b.right],
  ] as const)('%s text sits at x = %i and inside its line', async (align, _, offset) => {
    const result = await renderInPage(page, [{ kind: 'text', text: 'HIH', align, size: 'large', indent: 1 }]);
    const bounds = inkBounds(result)!;
    expect(bounds.top).toBeGreaterThanOrEqual(8);
    expect(bounds.bottom).toBeLessThan(8 + 48);
    // Left text moves by the indent; centred and right-aligned text does not.
    const expected = align === 'left' ? 16 : 0;
    expect(Math.abs(offset(bounds as never) - expected)).toBeLessThanOrEqual(4);
  });
});

describe('images', () => {
  const logo = (url: string) => [{ kind: 'image', url, size: 96 }, { kind: 'text', text: 'Shop' }];

  test('a loaded image adds its size and 6 px, and is drawn centred', async () => {
    const result = await renderInPage(page, logo('/black.png'));
    expect(result.height).toBe(52 + 102);
    expect(inkBounds(result, [8, 8 + 95])).toEqual({ top: 8, bottom: 103, left: 240, right: 335 });
    expect(isInk(result, 104, 288)).toBe(false);
  });

  test.each<[string, string, number | undefined]>([
    ['fails', '/missing.png', undefined],
    ['answers too late', '/slow.png', 150],
  ])('an image that %s leaves no trace and no space', async (_, url, timeoutMs) => {
    const started = Date.now();
    const result = await page.evaluate(
      async ({ blocks, timeoutMs }) => {
        const print = window.tavrelPrint!;
        const options = timeoutMs ? { loadImage: (address: string) => print.loadImage(address, timeoutMs) } : {};
        const bitmap = await print.renderBlocks(blocks as never, options);
        return { width: bitmap.width, height: bitmap.height, bitmapBase64: print.bytesToBase64(bitmap.data) };
      },
      { blocks: logo(url), timeoutMs },
    );
    expect(decodeRaster(result).height).toBe(52);
    expect(Date.now() - started).toBeLessThan(3000);
  });

  test('loadImage gives the image, or null on an error or after its time limit', async () => {
    const outcomes = await page.evaluate(async () => {
      const print = window.tavrelPrint!;
      const describe = async (url: string) => {
        const started = performance.now();
        const image = await print.loadImage(url, 200);
        return { loaded: image ? `${image.naturalWidth}x${image.naturalHeight}` : null, ms: performance.now() - started };
      };
      return { black: await describe('/black.png'), missing: await describe('/missing.png'), slow: await describe('/slow.png') };
    });
    expect(outcomes.black.loaded).toBe('96x96');
    expect(outcomes.missing.loaded).toBeNull();
    expect(outcomes.slow.loaded).toBeNull();
    expect(outcomes.slow.ms).toBeGreaterThanOrEqual(190);
  });

  test('an image the canvas cannot draw costs only the image: its space stays white', async () => {
    const result = await page.evaluate(async () => {
      const print = window.tavrelPrint!;
      // A broken image: drawImage throws on it, so the first drawing fails.
      const broken = new Image();
      await new Promise((settle) => {
        broken.onerror = settle;
        broken.src = '/missing.png';
      });
      const bitmap = await print.renderBlocks(
        [
          { kind: 'image', url: 'broken', size: 96 },
          { kind: 'text', text: 'Shop' },
        ],
        { loadImage: async () => broken },
      );
      return { width: bitmap.width, height: bitmap.height, bitmapBase64: print.bytesToBase64(bitmap.data) };
    });
    const drawn = decodeRaster(result);
    expect(drawn.height).toBe(52 + 102);
    expect(inkBounds(drawn, [0, 103])).toBeNull();
    expect(inkBounds(drawn, [110, 145])).not.toBeNull();
  });

  test('a receipt with a logo of 96 px that loads is 102 px taller than without', async () => {
    const heights = [];
    for (const logoUrl of [undefined, '/black.png', '/missing.png']) {
      const data = await page.evaluate((logoUrl) => {
        const payload = window.tavrelPrint!.testReceiptPayload(new Date('2024-05-01T10:00:00Z'));
        return { ...payload, header: { ...payload.header, ...(logoUrl ? { logoUrl } : {}) } };
      }, logoUrl);
      heights.push(raster(await handle({ jobId: 'logo', event: 'receipt', data })).height);
    }
    expect([heights[1]! - heights[0]!, heights[2]! - heights[0]!]).toEqual([102, 0]);
  });
});

describe('the Khmer font', () => {
  test('is registered as "Noto Sans Khmer" and used for Khmer and digits, not for Latin letters', async () => {
    const font = await page.evaluate(async () => {
      const print = window.tavrelPrint!;
      await print.ensureKhmerFont();
      const faces = [...document.fonts]
        .filter((face) => face.family.replace(/"/g, '') === print.KHMER_FONT_FAMILY)
        .map((face) => `${face.weight} ${face.status}`);
      const context = document.createElement('canvas').getContext('2d')!;
      const width = (font: string, text: string) => {
        context.font = `24px ${font}`;
        return context.measureText(text).width;
      };
      const samples = ['សួស្តី', '០១២៣', '0123', 'Hello', '[]', '\u2014'];
      return {
        faces,
        usesKhmerFont: Object.fromEntries(samples.map((text) => [text, width('"Noto Sans Khmer", sans-serif', text) !== width('sans-serif', text)])),
      };
    });
    expect(font.faces).toEqual(['400 loaded', '700 loaded']);
    expect(font.usesKhmerFont).toEqual({ 'សួស្តី': true, '០១២៣': true, '0123': true, Hello: false, '[]': false, '\u2014': false });
  });

  test('draws bold digits, punctuation and Khmer from its bold face, with more ink than regular', async () => {
    // A face of its own has its own advances; the web view's synthetic bold keeps the regular ones.
    const advances = await page.evaluate(async () => {
      const print = window.tavrelPrint!;
      await print.ensureKhmerFont();
      const context = document.createElement('canvas').getContext('2d')!;
      const width = (font: string, text: string) => {
        context.font = font;
        return context.measureText(text).width;
      };
      return Object.fromEntries(
        ['#1002 x2', 'សួស្តី'].map((text) => [text, width('bold 24px "Noto Sans Khmer", sans-serif', text) !== width('24px "Noto Sans Khmer", sans-serif', text)]),
      );
    });
    expect(advances).toEqual({ '#1002 x2': true, 'សួស្តី': true });

    const ink = (raster: Raster) => raster.bytes.reduce((sum, byte) => sum + [...byte.toString(2)].filter((bit) => bit === '1').length, 0);
    for (const text of ['#1002 12.65', 'សួស្តី បាយឆា']) {
      const regular = ink(await renderInPage(page, [{ kind: 'text', text }]));
      const bold = ink(await renderInPage(page, [{ kind: 'text', text, bold: true }]));
      expect(bold / regular, `ink of bold over regular "${text}" (${bold} / ${regular})`).toBeGreaterThan(1.25);
    }
  });

  test('that fails to load is a console warning, and rendering goes on with the fallback', async () => {
    const { context: own, page: failing } = await openRenderPage(harness);
    try {
      await failing.route('**/*.woff2', (route) => route.fulfill({ status: 404, body: '' }));
      const warnings: string[] = [];
      failing.on('console', (message) => {
        if (message.type() === 'warning') warnings.push(message.text());
      });
      const result = await failing.evaluate(async () => {
        const print = window.tavrelPrint!;
        const bitmap = await print.renderBlocks([{ kind: 'text', text: 'សួស្តី Hello' }]);
        return { height: bitmap.height, faces: [...document.fonts].length };
      });
      expect(result).toEqual({ height: 52, faces: 0 });
      expect(warnings.some((text) => text.startsWith('Failed to load Khmer font'))).toBe(true);
    } finally {
      await own.close();
    }
  });
});

describe('documents through handleRenderRequest', () => {
  const now = new Date('2024-05-01T10:00:00Z');

  const mixedReceipt = {
    organizationId: 'org',
    orderId: 'order',
    targetPrinters: [],
    header: { businessName: 'ហាងកាហ្វេ Angkor Café' },
    orderInfo: {
      orderNumber: '១២៣-A',
      orderType: 'takeaway',
      customerName: 'សុខ ដារ៉ា',
      customerPhone: '012 345 678',
      createdAt: now.toISOString(),
    },
    items: [
      {
        name: 'គុយទាវសាច់គោ Beef noodle soup with a long name that wraps',
        quantity: 2,
        itemPriceUsd: 4,
        unitPriceUsd: 4.25,
        totalPriceUsd: 8.5,
        variants: [{ attributeName: 'ទំហំ', name: 'ធំ Large', priceUsd: 0.5 }],
        modifiers: [
          { name: 'ពងទា Egg', priceUsd: 0.25 },
          { name: 'គ្មានស្លឹកគ្រៃ No lemongrass', priceUsd: 0 },
        ],
        notes: 'សូមកុំដាក់ម្ទេស ក្តៅៗ',
      },
      { name: 'តែទឹកកក Iced tea', quantity: 1, itemPriceUsd: 1, unitPriceUsd: 1, totalPriceUsd: 1 },
    ],
    subtotalUsd: 9.5,
    discount: { amountUsd: 1, code: 'ចូលឆ្នាំ' },
    serviceChargeUsd: 0.5,
    tax: { name: 'VAT', rate: 10, amountUsd: 0.9 },
    totalUsd: 9.9,
    payments: [{ method: 'aba', amountUsd: 9.9 }],
  };

  test.each([
    ['test-receipt', 'receipt'],
    ['test-ticket', 'ticket'],
  ] as const)('the %s payload renders to a raster of its laid-out height', async (name, event) => {
    const { result, height } = await page.evaluate(
      async ({ name, event, at }) => {
        const print = window.tavrelPrint!;
        const when = new Date(at);
        const data = event === 'receipt' ? print.testReceiptPayload(when) : print.testTicketPayload(when);
        const blocks = event === 'receipt' ? print.buildReceiptBlocks(data as never) : print.buildTicketBlocks(data as never);
        await print.ensureKhmerFont();
        const layout = print.layoutBlocks(blocks, new Map(), document.createElement('canvas').getContext('2d')!);
        return { result: await print.handleRenderRequest({ jobId: name, event, data }), height: layout.height };
      },
      { name, event, at: now.toISOString() },
    );
    const drawn = raster(result);
    expect([drawn.width, drawn.height, drawn.bytes.length]).toEqual([576, height, 72 * height]);
    saveRaster(`${name}.png`, result as never);
    // Ink stays inside the margins.
    const bounds = inkBounds(drawn)!;
    expect(bounds.left).toBeGreaterThanOrEqual(8);
    expect(bounds.right).toBeLessThan(568);
    expect(bounds.top).toBeGreaterThanOrEqual(8);
    expect(bounds.bottom).toBeLessThan(height - 8);
  });

  test('a receipt mixing Khmer and Latin renders', async () => {
    const result = await handle({ jobId: 'mixed', event: 'receipt', data: mixedReceipt });
    const drawn = raster(result);
    expect(drawn.width).toBe(576);
    expect(drawn.bytes.length).toBe(72 * drawn.height);
    saveRaster('mixed-receipt.png', result as never);
  });

  test.each([
    ['test receipt', 'receipt'],
    ['test ticket', 'ticket'],
    ['mixed receipt', 'mixed'],
  ] as const)('the %s drawn in bands of 7 rows is the one drawn in a single band', async (_, document) => {
    // Band edges fall through every line of text, rule and image there is.
    const rasters = await page.evaluate(
      async ({ document, mixed, at }) => {
        const print = window.tavrelPrint!;
        const when = new Date(at);
        const blocks =
          document === 'ticket'
            ? print.buildTicketBlocks(print.testTicketPayload(when) as never)
            : print.buildReceiptBlocks((document === 'mixed' ? mixed : print.testReceiptPayload(when)) as never);
        const draw = async (bandHeight: number) => print.bytesToBase64((await print.renderBlocks(blocks, { bandHeight })).data);
        return { banded: await draw(7), whole: await draw(100_000) };
      },
      { document, mixed: mixedReceipt, at: now.toISOString() },
    );
    expect(rasters.banded.length).toBeGreaterThan(0);
    expect(rasters.banded === rasters.whole).toBe(true);
  });

  test('a bill is answered "Render returned no data" and an unknown type by its name', async () => {
    const bill = { organizationId: 'o', orderId: 'r', targetPrinters: [], orderInfo: { orderNumber: '1', orderType: 'dine_in', createdAt: 'now' }, items: [], subtotal: 0, total: 0 };
    expect(await handle({ jobId: 'b', event: 'bill', data: bill })).toEqual({ jobId: 'b', error: 'Render returned no data' });
    expect(await handle({ jobId: 'u', event: 'invoice', data: bill })).toEqual({ jobId: 'u', error: 'Unknown print event type: invoice' });
  });
});

describe('startPrintRenderer', () => {
  // A stand-in for the shell's bridge: it records subscriptions and command calls, and rejects
  // the answer of the job "refused" as a failing invocation would.
  const bridge = (listen: 'works' | 'fails') => `
    window.__bridgeLog = { listeners: {}, invokes: [], unhandled: [] };
    window.addEventListener('unhandledrejection', (event) => window.__bridgeLog.unhandled.push(String(event.reason)));
    window.__TAVREL__ = {
      listen(event, handler) {
        if (${JSON.stringify(listen)} === 'fails') return Promise.reject(new Error('listen refused'));
        (window.__bridgeLog.listeners[event] ??= []).push(handler);
        return Promise.resolve(() => Promise.resolve());
      },
      invoke(command, args) {
        window.__bridgeLog.invokes.push({ command, args });
        return args && args.result && args.result.jobId === 'refused' ? Promise.reject('Command failed') : Promise.resolve(null);
      },
    };`;

  interface BridgeLog {
    listeners: Record<string, ((payload: unknown) => void)[]>;
    invokes: { command: string; args: { result: Result } }[];
    unhandled: string[];
  }
  const log = (target: Page) => target.evaluate(() => (window as unknown as { __bridgeLog: BridgeLog }).__bridgeLog);

  test('answers every printRender with submit_render_result {result}, once each', async () => {
    const { context: own, page: agent } = await openRenderPage(harness, bridge('works'));
    try {
      await agent.evaluate(() => window.tavrelPrint!.startPrintRenderer());
      expect(Object.keys((await log(agent)).listeners).sort()).toEqual(['printRender', 'printRenderCancel']);

      await agent.evaluate(() => {
        const print = window.tavrelPrint!;
        const [emit] = (window as unknown as { __bridgeLog: BridgeLog }).__bridgeLog.listeners.printRender!;
        emit!({ jobId: 'ticket-1', event: 'ticket', data: print.testTicketPayload() });
        emit!({ jobId: 'unknown-1', event: 'invoice', data: {} });
        emit!({ jobId: 'refused', event: 'label', data: {} });
      });
      await agent.waitForFunction(() => (window as unknown as { __bridgeLog: BridgeLog }).__bridgeLog.invokes.length >= 3);
      // Let anything that would answer twice or reject unhandled do so.
      await agent.evaluate(() => new Promise((settle) => setTimeout(settle, 100)));

      const { invokes, unhandled } = await log(agent);
      expect(invokes.map((call) => call.command)).toEqual(['submit_render_result', 'submit_render_result', 'submit_render_result']);
      const byJob = Object.fromEntries(invokes.map((call) => [call.args.result.jobId, call.args]));
      expect(Object.keys(byJob).sort()).toEqual(['refused', 'ticket-1', 'unknown-1']);
      expect(byJob['unknown-1']).toEqual({ result: { jobId: 'unknown-1', error: 'Unknown print event type: invoice' } });
      expect(byJob['refused']!.result).toMatchObject({ jobId: 'refused', error: expect.stringMatching(/^Invalid label payload: \[/) });
      const ticket = raster(byJob['ticket-1']!.result);
      expect([ticket.width, ticket.bytes.length]).toEqual([576, 72 * ticket.height]);
      expect(unhandled).toEqual([]);
    } finally {
      await own.close();
    }
  });

  /** Emits the native event `event` to the page's listeners. */
  const emit = (target: Page, event: string, payload: unknown) =>
    target.evaluate(
      ({ event, payload }) => {
        for (const listener of (window as unknown as { __bridgeLog: BridgeLog }).__bridgeLog.listeners[event] ?? []) listener(payload);
      },
      { event, payload },
    );
  const answered = async (target: Page) => (await log(target)).invokes.map((call) => call.args.result.jobId);
  const waitForAnswers = (target: Page, count: number) =>
    target.waitForFunction((count) => (window as unknown as { __bridgeLog: BridgeLog }).__bridgeLog.invokes.length >= count, count);

  test('renders one request at a time: a long receipt is answered before a short ticket that came after it', async () => {
    const { context: own, page: agent } = await openRenderPage(harness, bridge('works'));
    try {
      await agent.evaluate(() => window.tavrelPrint!.startPrintRenderer());
      const [long, short] = await agent.evaluate(() => [window.tavrelPrint!.testReceiptPayloadWithItems(300), window.tavrelPrint!.testTicketPayload()]);
      await emit(agent, 'printRender', { jobId: 'long', event: 'receipt', data: long });
      await emit(agent, 'printRender', { jobId: 'short', event: 'ticket', data: short });
      await waitForAnswers(agent, 2);
      expect(await answered(agent)).toEqual(['long', 'short']);
    } finally {
      await own.close();
    }
  });

  test('a render the agent gave up is dropped, stopped and never answered, and the next one is answered', async () => {
    const { context: own, page: agent } = await openRenderPage(harness, bridge('works'));
    try {
      await agent.evaluate(() => window.tavrelPrint!.startPrintRenderer());
      const { long, bands } = await agent.evaluate(async () => {
        const print = window.tavrelPrint!;
        const long = print.testReceiptPayloadWithItems(3000);
        await print.ensureKhmerFont();
        const layout = print.layoutBlocks(print.buildReceiptBlocks(long as never), new Map(), document.createElement('canvas').getContext('2d')!);
        // From here on, every band the renderer reads and every canvas it makes is counted.
        const seen = { reads: 0, canvases: [] as HTMLCanvasElement[] };
        const read = CanvasRenderingContext2D.prototype.getImageData;
        CanvasRenderingContext2D.prototype.getImageData = function (this: CanvasRenderingContext2D, ...area: Parameters<typeof read>) {
          seen.reads++;
          return read.apply(this, area);
        };
        const create = document.createElement.bind(document);
        document.createElement = ((name: string, options?: ElementCreationOptions) => {
          const element = create(name, options);
          if (element instanceof HTMLCanvasElement) seen.canvases.push(element);
          return element;
        }) as typeof document.createElement;
        (window as unknown as { __seen: typeof seen }).__seen = seen;
        return { long, bands: Math.ceil(layout.height / 1024) };
      });
      type Seen = { __seen: { reads: number; canvases: HTMLCanvasElement[] } };

      await emit(agent, 'printRender', { jobId: 'long', event: 'receipt', data: long });
      await emit(agent, 'printRender', { jobId: 'waiting', event: 'ticket', data: await agent.evaluate(() => window.tavrelPrint!.testTicketPayload()) });
      // The long receipt is being drawn: its first band has been read.
      await agent.waitForFunction(() => (window as unknown as Seen).__seen.reads > 0);
      await emit(agent, 'printRenderCancel', { jobId: 'waiting' });
      await emit(agent, 'printRenderCancel', { jobId: 'long' });
      await emit(agent, 'printRender', { jobId: 'next', event: 'ticket', data: await agent.evaluate(() => window.tavrelPrint!.testTicketPayload()) });
      await waitForAnswers(agent, 1);

      const { reads, live } = await agent.evaluate(() => {
        const { reads, canvases } = (window as unknown as Seen).__seen;
        return { reads, live: canvases.filter((canvas) => canvas.width * canvas.height > 0).length };
      });
      expect(await answered(agent)).toEqual(['next']);
      // The long render stopped soon after the cancel, far from its end.
      expect(reads, `bands read of a receipt of ${bands} bands`).toBeLessThan(bands / 4);
      // Nothing of the renders is left: their canvases hold no pixels.
      expect(live).toBe(0);
      expect((await log(agent)).unhandled).toEqual([]);
    } finally {
      await own.close();
    }
  });

  test('rejects when the subscription cannot be made', async () => {
    const { context: own, page: agent } = await openRenderPage(harness, bridge('fails'));
    try {
      const outcome = await agent.evaluate(() => window.tavrelPrint!.startPrintRenderer().then(() => 'started', (error: Error) => error.message));
      expect(outcome).toBe('listen refused');
    } finally {
      await own.close();
    }
  });
});
