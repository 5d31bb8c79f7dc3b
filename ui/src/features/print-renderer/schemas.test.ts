import { describe, expect, test } from 'vitest';
import { PRINT_EVENT_SCHEMAS, validatePrintPayload, type PrintEventType } from './schemas';
import { testReceiptPayload, testTicketPayload } from '../../lib/test-payloads';

const common = { organizationId: 'org-1', orderId: 'order-1', targetPrinters: [{ deviceId: 'd1', name: 'Front' }] };
const orderInfo = { orderNumber: '42', orderType: 'takeaway', createdAt: '2024-05-01T10:00:00Z' };

/** A valid payload of each type; the cases below change one or two things of it. */
const valid: Record<PrintEventType, () => Record<string, unknown>> = {
  receipt: () => testReceiptPayload(new Date('2024-05-01T10:00:00Z')),
  ticket: () => testTicketPayload(new Date('2024-05-01T10:00:00Z')),
  bill: () => ({
    ...common,
    orderInfo: { ...orderInfo, guestCount: 3 },
    items: [{ name: 'Soup', quantity: 2, unitPrice: 3, totalPrice: 6 }],
    subtotal: 6,
    tax: { name: 'VAT', rate: 10, amount: 0.6 },
    total: 6.6,
  }),
  label: () => ({ ...common, labelType: 'price', itemName: 'Bread', quantity: 1, price: 2.5, date: 'today' }),
  reprint: () => ({ ...common, documentType: 'receipt', data: { anything: ['goes', 1, null] } }),
};

const typeIssue = (expected: string, path: (string | number)[]) => ({ expected, code: 'invalid_type', path, message: 'Invalid input' });
const valueIssue = (values: string[], path: (string | number)[]) => ({ code: 'invalid_value', values, path, message: 'Invalid input' });

function reportOf(type: PrintEventType, data: unknown): string {
  const validation = validatePrintPayload(type, data);
  if (validation.ok) throw new Error(`expected the ${type} payload to fail, but it passed`);
  return validation.report;
}

describe('validatePrintPayload', () => {
  test('a receipt without orderId is reported in the exact layout the service receives', () => {
    const { orderId: _, ...payload } = valid.receipt();
    expect(reportOf('receipt', payload)).toBe(
      '[\n  {\n    "expected": "string",\n    "code": "invalid_type",\n    "path": [\n      "orderId"\n    ],\n    "message": "Invalid input"\n  }\n]',
    );
  });

  type Change = (payload: Record<string, any>) => unknown;
  const failures: [string, PrintEventType, Change, object[]][] = [
    ['null logoUrl', 'receipt', (p) => void (p.header.logoUrl = null), [typeIssue('string', ['header', 'logoUrl'])]],
    ['second item without quantity', 'receipt', (p) => void delete p.items[1].quantity, [typeIssue('number', ['items', 1, 'quantity'])]],
    ['translation that is not a text', 'receipt', (p) => void (p.items[0].nameTranslations = { km: 'ឡាតេ', fr: 5 }), [typeIssue('string', ['items', 0, 'nameTranslations', 'fr'])]],
    ['translations that are a list', 'receipt', (p) => void (p.orderInfo.tableNameTranslations = []), [typeIssue('record', ['orderInfo', 'tableNameTranslations'])]],
    ['variant without name', 'receipt', (p) => void delete p.items[0].variants[0].name, [typeIssue('string', ['items', 0, 'variants', 0, 'name'])]],
    ['target printers that are not a list', 'receipt', (p) => void (p.targetPrinters = {}), [typeIssue('array', ['targetPrinters'])]],
    ['target printer that is null', 'receipt', (p) => void (p.targetPrinters = [null]), [typeIssue('object', ['targetPrinters', 0])]],
    ['unknown order type', 'receipt', (p) => void (p.orderInfo.orderType = 'drive_in'), [valueIssue(['dine_in', 'takeaway', 'delivery'], ['orderInfo', 'orderType'])]],
    [
      'three faults, reported in schema order and not in the order of the keys',
      'receipt',
      (p) => {
        p.totalUsd = '12.65';
        p.items[0].name = 7;
        delete p.orderId;
      },
      [typeIssue('string', ['orderId']), typeIssue('string', ['items', 0, 'name']), typeIssue('number', ['totalUsd'])],
    ],
    ['unknown station', 'ticket', (p) => void (p.station = 'grill'), [valueIssue(['kitchen', 'bar'], ['station'])]],
    ['no station', 'ticket', (p) => void delete p.station, [valueIssue(['kitchen', 'bar'], ['station'])]],
    ['no orderInfo, and nothing reported inside it', 'ticket', (p) => void delete p.orderInfo, [typeIssue('object', ['orderInfo'])]],
    ['ticket modifier without name', 'ticket', (p) => void (p.items[0].modifiers = [{}]), [typeIssue('string', ['items', 0, 'modifiers', 0, 'name'])]],
    ['bill tax without rate', 'bill', (p) => void delete p.tax.rate, [typeIssue('number', ['tax', 'rate'])]],
    ['label without labelType', 'label', (p) => void delete p.labelType, [valueIssue(['item', 'barcode', 'takeaway', 'price'], ['labelType'])]],
    ['reprint without data', 'reprint', (p) => void delete p.data, [{ code: 'invalid_type', expected: 'nonoptional', path: ['data'], message: 'Invalid input' }]],
    ['reprint of an unknown document', 'reprint', (p) => void (p.documentType = 'invoice'), [valueIssue(['receipt', 'ticket', 'bill', 'label'], ['documentType'])]],
  ];
  test.each(failures)('%s (%s) fails with its issues', (_, type, change, issues) => {
    const payload = valid[type]();
    change(payload);
    expect(reportOf(type, payload)).toBe(JSON.stringify(issues, null, 2));
  });

  test.each([null, [], 'receipt', 5, true])('a payload of %j is one wrong-type issue at the root', (payload) => {
    for (const type of Object.keys(PRINT_EVENT_SCHEMAS) as PrintEventType[]) {
      expect(reportOf(type, payload)).toBe(JSON.stringify([typeIssue('object', [])], null, 2));
    }
  });

  const passes: [string, PrintEventType, Change][] = [
    ...(Object.keys(valid) as PrintEventType[]).map((type): [string, PrintEventType, Change] => [`the valid ${type}`, type, () => {}]),
    ['a receipt without logoUrl', 'receipt', (p) => void delete p.header.logoUrl],
    ['quantities of 1.5 and -2', 'receipt', (p) => void ((p.items[0].quantity = 1.5), (p.items[1].quantity = -2))],
    ['any texts for dates and addresses', 'receipt', (p) => void ((p.orderInfo.createdAt = 'yesterday'), (p.header.logoUrl = 'not a url'))],
    ['a label without orderId', 'label', (p) => void delete p.orderId],
    ['a reprint whose data is null', 'reprint', (p) => void (p.data = null)],
    ['a ticket without items', 'ticket', (p) => void (p.items = [])],
  ];
  test.each(passes)('%s passes', (_, type, change) => {
    const payload = valid[type]();
    change(payload);
    const validation = validatePrintPayload(type, payload);
    expect(validation.ok ? 'passed' : validation.report).toBe('passed');
  });

  test('the validated value keeps only the keys of the schema, wherever the extra key is', () => {
    const payload: Record<string, any> = valid.receipt();
    payload.extra = 1;
    payload.header.extra = 2;
    payload.items[0].extra = 3;
    payload.items[0].variants[0].extra = 4;
    payload.items[0].nameTranslations = { km: 'ឡាតេ', en: 'Latte' };
    payload.payments[0].extra = 5;

    const validation = validatePrintPayload('receipt', payload);
    if (!validation.ok) throw new Error(validation.report);
    const [type, value] = validation.document;
    if (type !== 'receipt') throw new Error(`validated as ${type}`);
    expect(JSON.stringify(value)).not.toContain('extra');
    // Absent optional fields stay absent, and translations keep every entry in their order.
    expect(Object.keys(value.header)).toEqual(['businessName']);
    expect(Object.entries(value.items[0]!.nameTranslations ?? {})).toEqual([['km', 'ឡាតេ'], ['en', 'Latte']]);
  });

  test('the data of a reprint is kept as received, unknown keys included', () => {
    const data = { nested: { kept: true }, list: [1, 'two'] };
    const validation = validatePrintPayload('reprint', { ...valid.reprint(), data, extra: 1 });
    if (!validation.ok) throw new Error(validation.report);
    expect(validation.document[1]).toEqual({ ...common, documentType: 'receipt', data });
  });
});
