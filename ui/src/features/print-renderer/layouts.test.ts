import { describe, expect, test } from 'vitest';
import { buildReceiptBlocks, buildTicketBlocks } from './layouts';
import { formatDateTime } from './format';
import type { LayoutBlock } from './layout';
import type { ReceiptPayload, TicketPayload } from './schemas';

const createdAt = '2024-05-01T10:00:00Z';
const when = formatDateTime(createdAt);

/** One line a block, enough to read a layout in a failure message. */
function summary(block: LayoutBlock): string {
  switch (block.kind) {
    case 'text':
      return `text ${block.text}`;
    case 'row':
      return `row ${block.left} | ${block.right}`;
    case 'rule':
      return `rule ${block.style}`;
    case 'gap':
      return 'gap';
    case 'image':
      return `image ${block.url} ${block.size}`;
  }
}

const latte = {
  name: 'Iced Latte',
  quantity: 2,
  itemPriceUsd: 3,
  unitPriceUsd: 3.5,
  totalPriceUsd: 7,
  variants: [{ attributeName: 'Size', name: 'Large', priceUsd: 0.5 }],
};

function receipt(changes: Partial<ReceiptPayload> = {}, order: Partial<ReceiptPayload['orderInfo']> = {}): ReceiptPayload {
  return {
    organizationId: 'org',
    orderId: 'order',
    targetPrinters: [],
    header: { businessName: 'Café Angkor', address: 'Street 1', taxId: 'T-1', phone: '012' },
    orderInfo: { orderNumber: 'A-7', orderType: 'dine_in', serverName: 'Dara', createdAt, ...order },
    items: [latte],
    subtotalUsd: 7,
    totalUsd: 7,
    totalKhr: 28700,
    payments: [{ method: 'cash', amountUsd: 10 }],
    changeUsd: 3,
    footer: 'See you',
    ...changes,
  };
}

describe('buildReceiptBlocks', () => {
  test('a full receipt, block by block with its styles', () => {
    const blocks = buildReceiptBlocks(
      receipt(
        {
          header: { businessName: 'Café Angkor', logoUrl: 'https://example.test/logo.png' },
          items: [
            {
              ...latte,
              modifiers: [
                { name: 'Extra shot', priceUsd: 0.75 },
                { name: 'Less ice', priceUsd: 0 },
              ],
              notes: 'No sugar',
            },
          ],
          subtotalUsd: 8.5,
          discount: { amountUsd: 1.5, code: 'SAVE' },
          serviceChargeUsd: 0.5,
          tax: { name: 'VAT', rate: 10, amountUsd: 0.75 },
          totalUsd: 8.25,
        },
        { tableName: 'T4', customerName: 'Sok', customerPhone: '099' },
      ),
    );
    expect(blocks).toStrictEqual([
      { kind: 'image', url: 'https://example.test/logo.png', size: 96 },
      { kind: 'text', text: 'CAFÉ ANGKOR', align: 'center', size: 'large', bold: true },
      { kind: 'rule', style: 'dashed' },
      { kind: 'row', left: 'Receipt No', right: '#A-7' },
      { kind: 'row', left: 'Date', right: when },
      { kind: 'row', left: 'Order Type:', right: 'Dine In' },
      { kind: 'row', left: 'Table:', right: 'T4' },
      { kind: 'row', left: 'Payment:', right: 'Cash' },
      { kind: 'gap' },
      { kind: 'text', text: 'CUSTOMER', bold: true },
      { kind: 'rule', style: 'solid' },
      { kind: 'row', left: 'Name:', right: 'Sok' },
      { kind: 'row', left: 'Phone:', right: '099' },
      { kind: 'gap' },
      { kind: 'text', text: 'ORDER ITEMS', bold: true },
      { kind: 'rule', style: 'solid' },
      { kind: 'row', left: 'Iced Latte x2', right: '$7.00', bold: true },
      { kind: 'row', left: '$3.50 x 2', right: '$7.00', indent: 1 },
      { kind: 'text', text: 'Size: Large (+$0.50 x 2)', indent: 1 },
      { kind: 'text', text: 'Modifier: Extra shot (+$0.75 x 2), Less ice', indent: 1 },
      { kind: 'text', text: 'Note: No sugar', indent: 1 },
      { kind: 'rule', style: 'dotted' },
      { kind: 'gap' },
      { kind: 'rule', style: 'dashed' },
      { kind: 'row', left: 'Subtotal:', right: '$8.50' },
      { kind: 'row', left: 'Discount (SAVE):', right: '-$1.50' },
      { kind: 'row', left: 'Service Charge:', right: '$0.50' },
      { kind: 'row', left: 'VAT 10%:', right: '$0.75' },
      { kind: 'rule', style: 'solid' },
      { kind: 'row', left: 'TOTAL:', right: '$8.25', bold: true, size: 'large' },
      { kind: 'gap' },
      { kind: 'rule', style: 'dashed' },
      { kind: 'text', text: 'Thank you for your visit', align: 'center' },
      { kind: 'text', text: 'Please come again', align: 'center' },
      { kind: 'text', text: 'Powered by Tavrel', align: 'center' },
    ]);
  });

  test('a plain receipt prints none of the fields it only validates', () => {
    const lines = buildReceiptBlocks(receipt()).map(summary);
    expect(lines).toEqual([
      'text CAFÉ ANGKOR',
      'rule dashed',
      'row Receipt No | #A-7',
      `row Date | ${when}`,
      'row Order Type: | Dine In',
      'row Payment: | Cash',
      'gap',
      'text ORDER ITEMS',
      'rule solid',
      'row Iced Latte x2 | $7.00',
      'row $3.50 x 2 | $7.00',
      'text Size: Large (+$0.50 x 2)',
      'rule dotted',
      'gap',
      'rule dashed',
      'row Subtotal: | $7.00',
      'rule solid',
      'row TOTAL: | $7.00',
      'gap',
      'rule dashed',
      'text Thank you for your visit',
      'text Please come again',
      'text Powered by Tavrel',
    ]);
  });

  // Each case: the receipt, the lines it must print and the lines it must not.
  const cases: [string, ReceiptPayload, string[], string[]][] = [
    ['an empty logo URL', receipt({ header: { businessName: 'x', logoUrl: '' } }), [], ['image  96']],
    ['no payments', receipt({ payments: [] }), [], ['row Payment: | Cash']],
    ['two payments', receipt({ payments: [{ method: 'aba pay', amountUsd: 1 }, { method: 'cash', amountUsd: 6 }] }), ['row Payment: | Aba pay'], ['row Payment: | Cash']],
    ['an empty table name', receipt({}, { tableName: '' }), [], ['row Table: | ']],
    ['only a customer phone', receipt({}, { customerName: '', customerPhone: '099' }), ['text CUSTOMER', 'row Phone: | 099'], ['row Name: | ']],
    ['empty customer fields', receipt({}, { customerName: '', customerPhone: '' }), [], ['text CUSTOMER']],
    ['a discount of 0', receipt({ discount: { amountUsd: 0, code: 'ZERO' } }), [], ['row Discount (ZERO): | -$0.00']],
    ['a discount without code', receipt({ discount: { amountUsd: 2 } }), ['row Discount: | -$2.00'], []],
    ['a service charge of 0', receipt({ serviceChargeUsd: 0 }), [], ['row Service Charge: | $0.00']],
    ['a tax of 0', receipt({ tax: { name: 'VAT', rate: 0, amountUsd: 0 } }), ['row VAT 0%: | $0.00'], []],
    ['a fractional tax rate', receipt({ tax: { name: 'GST', rate: 7.5, amountUsd: 0.53 } }), ['row GST 7.5%: | $0.53'], []],
    ['an unparsable date', receipt({}, { createdAt: 'soon' }), ['row Date | Invalid Date'], []],
    ['a negative total', receipt({ totalUsd: -0.004 }), ['row TOTAL: | -$0.00'], []],
    ['an item of quantity 1', receipt({ items: [{ ...latte, quantity: 1, totalPriceUsd: 3.5 }] }), ['row Iced Latte x1 | $3.50', 'row $3.50 x 1 | $3.50', 'text Size: Large (+$0.50)'], []],
    ['a free variant without attribute', receipt({ items: [{ ...latte, variants: [{ name: 'Oat milk', priceUsd: 0 }] }] }), ['text Oat milk'], []],
    ['an empty note and no modifiers', receipt({ items: [{ ...latte, notes: '', modifiers: [] }] }), [], ['text Note: ', 'text Modifier: ']],
    // The second row is computed from the unit price, not taken from the item's totals.
    ['a discounted item total', receipt({ items: [{ ...latte, quantity: 3, totalPriceUsd: 9 }] }), ['row Iced Latte x3 | $9.00', 'row $3.50 x 3 | $10.50'], []],
  ];
  test.each(cases)('%s', (_, payload, present, absent) => {
    const lines = buildReceiptBlocks(payload).map(summary);
    for (const line of present) expect(lines, `expected the line "${line}"`).toContain(line);
    for (const line of absent) expect(lines, `expected no line "${line}"`).not.toContain(line);
    expect(lines.at(-1)).toBe('text Powered by Tavrel');
  });

  test('a receipt without a logo starts with the business name in upper case', () => {
    for (const header of [{ businessName: 'straße' }, { businessName: 'straße', logoUrl: '' }]) {
      expect(buildReceiptBlocks(receipt({ header }))[0]).toStrictEqual({ kind: 'text', text: 'STRASSE', align: 'center', size: 'large', bold: true });
    }
  });
});

function ticket(items: TicketPayload['items'], changes: Partial<TicketPayload> = {}): TicketPayload {
  return {
    organizationId: 'org',
    orderId: 'order',
    targetPrinters: [],
    station: 'kitchen',
    orderInfo: { orderNumber: '17', orderType: 'delivery', createdAt },
    items,
    ...changes,
  };
}

describe('buildTicketBlocks', () => {
  test('a ticket with every optional field, block by block with its styles', () => {
    const blocks = buildTicketBlocks(
      ticket(
        [
          {
            name: 'Noodle soup',
            quantity: 2,
            variants: [{ name: 'Beef' }, { name: 'Large' }],
            modifiers: [{ name: 'No onion' }, { name: 'Extra chili' }],
            notes: 'Allergy: peanuts',
            categoryType: 'food',
          },
        ],
        { orderInfo: { orderNumber: '17', orderType: 'takeaway', tableName: 'T2', customerName: 'Sok', serverName: 'Dara', createdAt } },
      ),
    );
    expect(blocks).toStrictEqual([
      { kind: 'text', text: '[ KITCHEN ]', align: 'center', size: 'large', bold: true },
      { kind: 'text', text: 'Order #17', align: 'center', size: 'large', bold: true },
      { kind: 'rule', style: 'dashed' },
      { kind: 'row', left: 'Table:', right: 'T2' },
      { kind: 'row', left: 'Customer:', right: 'Sok' },
      { kind: 'row', left: 'Server:', right: 'Dara' },
      { kind: 'row', left: 'Type:', right: 'Takeaway' },
      { kind: 'row', left: 'Time:', right: when },
      { kind: 'gap' },
      { kind: 'text', text: 'ITEMS', bold: true },
      { kind: 'rule', style: 'solid' },
      { kind: 'text', text: 'Noodle soup x2', size: 'large', bold: true },
      { kind: 'text', text: '- Beef', indent: 1 },
      { kind: 'text', text: '- Large', indent: 1 },
      { kind: 'text', text: '+ No onion, Extra chili', indent: 1 },
      { kind: 'text', text: 'Note: Allergy: peanuts', indent: 1 },
      { kind: 'rule', style: 'dotted' },
      { kind: 'gap' },
      { kind: 'rule', style: 'dashed' },
      { kind: 'text', text: '1 item', align: 'center' },
    ]);
  });

  test('items are grouped by course in the order the courses first occur', () => {
    const lines = buildTicketBlocks(
      ticket([
        { name: 'Steak', quantity: 1, course: 'Mains' },
        { name: 'Bread', quantity: 1 },
        { name: 'Salad', quantity: 1, course: 'Starters' },
        { name: 'Fish', quantity: 1.5, course: 'Mains' },
        { name: 'Water', quantity: 2, course: '' },
        { name: 'Tea', quantity: 1, course: '\u2014' },
      ]),
    )
      .map(summary)
      .filter((line) => line.startsWith('text'));
    expect(lines).toEqual([
      'text [ KITCHEN ]',
      'text Order #17',
      'text MAINS',
      'text Steak x1',
      'text Fish x1.5',
      'text ITEMS',
      'text Bread x1',
      'text Water x2',
      'text Tea x1',
      'text STARTERS',
      'text Salad x1',
      'text 6 items',
    ]);
  });

  test('a bar ticket without items prints its header rows and "0 items"', () => {
    expect(buildTicketBlocks(ticket([], { station: 'bar' })).map(summary)).toEqual([
      'text [ BAR ]',
      'text Order #17',
      'rule dashed',
      'row Type: | Delivery',
      `row Time: | ${when}`,
      'gap',
      'rule dashed',
      'text 0 items',
    ]);
  });

  test('the count is of entries, not of quantities', () => {
    const lines = buildTicketBlocks(ticket([{ name: 'Rice', quantity: 5 }, { name: 'Egg', quantity: 3 }])).map(summary);
    expect(lines.at(-1)).toBe('text 2 items');
  });
});
