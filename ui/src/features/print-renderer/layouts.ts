// The printed receipt and kitchen ticket, as layout blocks. Both builders are pure functions of a
// payload that passed its schema, so every field they read is present or tested for presence.

import { formatMoney } from '../../lib/format-money';
import { capitalize, formatDateTime, formatPriceAddon } from './format';
import type { LayoutBlock, TextAlign, TextStyle } from './layout';
import type { OrderType, ReceiptPayload, TicketPayload } from './schemas';

export const ORDER_TYPE_LABELS: Readonly<Record<OrderType, string>> = {
  dine_in: 'Dine In',
  takeaway: 'Takeaway',
  delivery: 'Delivery',
};

/** The group of ticket items without a course. */
const NO_COURSE = '\u2014';

const LOGO_SIZE = 96;

const row = (left: string, right: string, style: TextStyle = {}): LayoutBlock => ({ kind: 'row', left, right, ...style });
const text = (content: string, style: TextStyle & { align?: TextAlign } = {}): LayoutBlock => ({
  kind: 'text',
  text: content,
  ...style,
});
const dashed: LayoutBlock = { kind: 'rule', style: 'dashed' };
const dotted: LayoutBlock = { kind: 'rule', style: 'dotted' };
const solid: LayoutBlock = { kind: 'rule', style: 'solid' };
const gap: LayoutBlock = { kind: 'gap' };

/** A section title: a gap, the bold title and a solid rule. */
const section = (title: string): LayoutBlock[] => [gap, text(title, { bold: true }), solid];

/** A customer receipt: header, order details, items with their add-ons, totals and the thanks. */
export function buildReceiptBlocks(payload: ReceiptPayload): LayoutBlock[] {
  const { header, orderInfo } = payload;
  const blocks: LayoutBlock[] = [];

  if (header.logoUrl) blocks.push({ kind: 'image', url: header.logoUrl, size: LOGO_SIZE });
  blocks.push(text(header.businessName.toUpperCase(), { align: 'center', size: 'large', bold: true }), dashed);
  blocks.push(
    row('Receipt No', `#${orderInfo.orderNumber}`),
    row('Date', formatDateTime(orderInfo.createdAt)),
    row('Order Type:', ORDER_TYPE_LABELS[orderInfo.orderType]),
  );
  if (orderInfo.tableName) blocks.push(row('Table:', orderInfo.tableName));
  const [firstPayment] = payload.payments;
  if (firstPayment) blocks.push(row('Payment:', capitalize(firstPayment.method)));

  if (orderInfo.customerName || orderInfo.customerPhone) {
    blocks.push(...section('CUSTOMER'));
    if (orderInfo.customerName) blocks.push(row('Name:', orderInfo.customerName));
    if (orderInfo.customerPhone) blocks.push(row('Phone:', orderInfo.customerPhone));
  }

  blocks.push(...section('ORDER ITEMS'));
  for (const item of payload.items) {
    const { quantity } = item;
    blocks.push(
      row(`${item.name} x${quantity}`, formatMoney(item.totalPriceUsd), { bold: true }),
      row(`${formatMoney(item.unitPriceUsd)} x ${quantity}`, formatMoney(item.unitPriceUsd * quantity), { indent: 1 }),
    );
    for (const variant of item.variants ?? []) {
      const attribute = variant.attributeName ? `${variant.attributeName}: ` : '';
      blocks.push(text(`${attribute}${variant.name}${formatPriceAddon(variant.priceUsd, quantity)}`, { indent: 1 }));
    }
    const modifiers = item.modifiers ?? [];
    if (modifiers.length > 0) {
      const names = modifiers.map((modifier) => `${modifier.name}${formatPriceAddon(modifier.priceUsd, quantity)}`);
      blocks.push(text(`Modifier: ${names.join(', ')}`, { indent: 1 }));
    }
    if (item.notes) blocks.push(text(`Note: ${item.notes}`, { indent: 1 }));
    blocks.push(dotted);
  }

  blocks.push(gap, dashed, row('Subtotal:', formatMoney(payload.subtotalUsd)));
  const { discount, tax, serviceChargeUsd } = payload;
  if (discount && discount.amountUsd > 0) {
    const code = discount.code ? ` (${discount.code})` : '';
    blocks.push(row(`Discount${code}:`, `-${formatMoney(discount.amountUsd)}`));
  }
  if (serviceChargeUsd !== undefined && serviceChargeUsd > 0) {
    blocks.push(row('Service Charge:', formatMoney(serviceChargeUsd)));
  }
  if (tax) blocks.push(row(`${tax.name} ${tax.rate}%:`, formatMoney(tax.amountUsd)));
  blocks.push(solid, row('TOTAL:', formatMoney(payload.totalUsd), { bold: true, size: 'large' }));

  blocks.push(
    gap,
    dashed,
    text('Thank you for your visit', { align: 'center' }),
    text('Please come again', { align: 'center' }),
    text('Powered by Tavrel', { align: 'center' }),
  );
  return blocks;
}

/** A kitchen or bar ticket: station, order details and the items grouped by course; no prices. */
export function buildTicketBlocks(payload: TicketPayload): LayoutBlock[] {
  const { orderInfo } = payload;
  const title = { align: 'center', size: 'large', bold: true } as const;
  const blocks: LayoutBlock[] = [
    text(`[ ${payload.station === 'kitchen' ? 'KITCHEN' : 'BAR'} ]`, title),
    text(`Order #${orderInfo.orderNumber}`, title),
    dashed,
  ];
  if (orderInfo.tableName) blocks.push(row('Table:', orderInfo.tableName));
  if (orderInfo.customerName) blocks.push(row('Customer:', orderInfo.customerName));
  if (orderInfo.serverName) blocks.push(row('Server:', orderInfo.serverName));
  blocks.push(row('Type:', ORDER_TYPE_LABELS[orderInfo.orderType]), row('Time:', formatDateTime(orderInfo.createdAt)));

  // Groups keep the order in which their course first occurs; a Map keeps insertion order.
  const courses = new Map<string, TicketPayload['items']>();
  for (const item of payload.items) {
    const course = item.course || NO_COURSE;
    const group = courses.get(course);
    if (group) group.push(item);
    else courses.set(course, [item]);
  }
  for (const [course, items] of courses) {
    blocks.push(...section(course === NO_COURSE ? 'ITEMS' : course.toUpperCase()));
    for (const item of items) {
      blocks.push(text(`${item.name} x${item.quantity}`, { size: 'large', bold: true }));
      for (const variant of item.variants ?? []) blocks.push(text(`- ${variant.name}`, { indent: 1 }));
      const modifiers = item.modifiers ?? [];
      if (modifiers.length > 0) {
        blocks.push(text(`+ ${modifiers.map((modifier) => modifier.name).join(', ')}`, { indent: 1 }));
      }
      if (item.notes) blocks.push(text(`Note: ${item.notes}`, { indent: 1 }));
      blocks.push(dotted);
    }
  }

  const count = payload.items.length;
  blocks.push(gap, dashed, text(`${count} item${count === 1 ? '' : 's'}`, { align: 'center' }));
  return blocks;
}
