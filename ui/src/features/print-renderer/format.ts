// Formatters of the printed receipt and ticket.

import { formatMoney } from '../../lib/format-money';

/** The instant as the default locale writes a date with its time, in the local time zone. */
export function formatDateTime(text: string): string {
  return new Date(text).toLocaleString();
}

/** The first character upper-cased (full Unicode mapping), the rest unchanged. */
export function capitalize(text: string): string {
  const first = text.codePointAt(0);
  if (first === undefined) return '';
  const head = String.fromCodePoint(first);
  return head.toUpperCase() + text.slice(head.length);
}

/** " (+$0.50 x 2)" for a priced add-on, "" when the price is 0 or less. */
export function formatPriceAddon(price: number, quantity: number): string {
  if (price <= 0) return '';
  return ` (+${formatMoney(price)}${quantity > 1 ? ` x ${quantity}` : ''})`;
}
