// The payloads of the control panel's print tests, which the renderer's own tests draw too. Each
// press builds a fresh one, stamped with the time of the press; both mix Khmer and Latin script
// so that a test print shows the font.

export type TestPrintType = 'receipt' | 'ticket';

export function testReceiptPayload(now: Date = new Date()) {
  return {
    organizationId: 'test',
    orderId: 'test',
    targetPrinters: [],
    header: { businessName: 'Tavrel Test Receipt' },
    orderInfo: {
      orderNumber: 'TEST-001',
      orderType: 'dine_in',
      tableName: 'T1',
      customerName: 'សួស្តី Customer',
      createdAt: now.toISOString(),
    },
    items: [
      {
        name: 'Iced Latte',
        quantity: 2,
        itemPriceUsd: 3,
        unitPriceUsd: 3.5,
        totalPriceUsd: 7,
        variants: [{ attributeName: 'Size', name: 'Large', priceUsd: 0.5 }],
      },
      {
        name: 'បាយឆា (Fried Rice)',
        quantity: 1,
        itemPriceUsd: 4.5,
        unitPriceUsd: 4.5,
        totalPriceUsd: 4.5,
        notes: 'មិនហឹរ',
      },
    ],
    subtotalUsd: 11.5,
    tax: { name: 'VAT', rate: 10, amountUsd: 1.15 },
    totalUsd: 12.65,
    payments: [{ method: 'cash', amountUsd: 12.65 }],
  };
}

export function testTicketPayload(now: Date = new Date()) {
  return {
    organizationId: 'test',
    orderId: 'test',
    targetPrinters: [],
    station: 'kitchen',
    orderInfo: { orderNumber: 'TEST-001', orderType: 'dine_in', tableName: 'T1', createdAt: now.toISOString() },
    items: [
      { name: 'Iced Latte', quantity: 2, modifiers: [{ name: 'Less ice' }] },
      { name: 'បាយឆា (Fried Rice)', quantity: 1, notes: 'មិនហឹរ' },
    ],
  };
}

/** A fresh test payload of the given type. */
export function testPayload(type: TestPrintType, now: Date = new Date()) {
  return type === 'receipt' ? testReceiptPayload(now) : testTicketPayload(now);
}

/**
 * The test receipt with `count` items: its items in turn, each name followed by the item's
 * number. For the long receipts of the renderer's tests and benchmarks.
 */
export function testReceiptPayloadWithItems(count: number, now: Date = new Date()) {
  const payload = testReceiptPayload(now);
  const items = Array.from({ length: count }, (_, i) => {
    const item = payload.items[i % payload.items.length]!;
    return { ...item, name: `${item.name} ${i + 1}` };
  });
  return { ...payload, items };
}
