import { describe, expect, test } from 'vitest';
import { handleRenderRequest, type RenderFunction } from './renderer';
import type { MonoBitmap } from './pack';
import type { PrintDocument } from './schemas';
import { testReceiptPayload, testTicketPayload } from '../../lib/test-payloads';

const bitmap: MonoBitmap = { width: 576, height: 16, data: Uint8Array.from({ length: 1152 }, (_, i) => (i * 7) & 0xff) };

/** A render function that records what it was given and answers `outcome`. */
function standIn(outcome: () => Promise<MonoBitmap | null>) {
  const calls: PrintDocument[] = [];
  const render: RenderFunction = (document) => {
    calls.push(document);
    return outcome();
  };
  return { render, calls };
}

describe('handleRenderRequest', () => {
  test('a raster is answered with its Base64 and size, keys in the order the native reader expects', async () => {
    const { render, calls } = standIn(async () => bitmap);
    const result = await handleRenderRequest({ jobId: 'job-1', event: 'ticket', data: { ...testTicketPayload(), extra: true } }, render);
    expect(Object.keys(result)).toEqual(['jobId', 'bitmapBase64', 'width', 'height']);
    expect(result).toEqual({ jobId: 'job-1', bitmapBase64: Buffer.from(bitmap.data).toString('base64'), width: 576, height: 16 });
    // The render function sees the validated value, without the unknown key.
    expect(calls).toHaveLength(1);
    expect(calls[0]![0]).toBe('ticket');
    expect(calls[0]![1]).not.toHaveProperty('extra');
  });

  test.each(['invoice', 'print.receipt', 'toString', '__proto__', 'Receipt', ''])('the type %j is unknown', async (event) => {
    const { render, calls } = standIn(async () => bitmap);
    const result = await handleRenderRequest({ jobId: 'job-2', event, data: testReceiptPayload() }, render);
    expect(result).toEqual({ jobId: 'job-2', error: `Unknown print event type: ${event}` });
    expect(calls).toHaveLength(0);
  });

  test('an invalid payload is answered with the validation report and never rendered', async () => {
    const { render, calls } = standIn(async () => bitmap);
    const { orderId: _, ...data } = testReceiptPayload();
    const result = await handleRenderRequest({ jobId: 'job-3', event: 'receipt', data }, render);
    expect(result).toEqual({
      jobId: 'job-3',
      error:
        'Invalid receipt payload: [\n  {\n    "expected": "string",\n    "code": "invalid_type",\n    "path": [\n      "orderId"\n    ],\n    "message": "Invalid input"\n  }\n]',
    });
    expect(calls).toHaveLength(0);
  });

  const printers = [{ deviceId: 'd', name: 'n' }];
  test.each([
    ['bill', { organizationId: 'o', orderId: 'r', targetPrinters: printers, orderInfo: { orderNumber: '1', orderType: 'dine_in', createdAt: 'now' }, items: [], subtotal: 0, total: 0 }],
    ['label', { organizationId: 'o', targetPrinters: printers, labelType: 'item', itemName: 'Tea', quantity: 1, date: 'today' }],
    ['reprint', { organizationId: 'o', orderId: 'r', targetPrinters: printers, documentType: 'bill', data: null }],
  ])('a valid %s has no printed layout', async (event, data) => {
    expect(await handleRenderRequest({ jobId: 'job-4', event, data })).toEqual({ jobId: 'job-4', error: 'Render returned no data' });
  });

  test.each<[string, () => Promise<MonoBitmap | null>, string]>([
    ['gives nothing', async () => null, 'Render returned no data'],
    ['throws an error', async () => Promise.reject(new Error('Canvas 2D context unavailable')), 'Canvas 2D context unavailable'],
    ['throws synchronously', () => { throw new TypeError('boom'); }, 'boom'],
    ['rejects with an object that has a message', async () => Promise.reject({ message: 'from a DOMException' }), 'from a DOMException'],
    ['rejects with a text', async () => Promise.reject('plain text'), 'plain text'],
    ['rejects with a number', async () => Promise.reject(42), '42'],
    ['gives a raster that cannot be encoded', async () => ({ width: 576, height: 16, data: null }) as unknown as MonoBitmap, "Cannot read properties of null (reading 'length')"],
  ])('a render that %s is answered with the failure text', async (_, outcome, error) => {
    const { render } = standIn(outcome);
    expect(await handleRenderRequest({ jobId: 'job-5', event: 'receipt', data: testReceiptPayload() }, render)).toEqual({ jobId: 'job-5', error });
  });
});
