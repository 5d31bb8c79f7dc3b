// The payloads of the five print events. The service sends them as free JSON; the renderer draws
// only values that passed these schemas, and reports a failure in zod's own issue layout, which
// travels back to the service inside the job's failed status.
//
// Every schema part carries the message "Invalid input" itself, so the report does not depend on
// zod's locale or on any global error configuration of the page.

import { z } from 'zod';

const INVALID_INPUT = 'Invalid input';

const text = () => z.string({ error: INVALID_INPUT });
const number = () => z.number({ error: INVALID_INPUT });
const record = <Shape extends z.ZodRawShape>(shape: Shape) => z.object(shape, { error: INVALID_INPUT });
const list = <Item extends z.ZodType>(item: Item) => z.array(item, { error: INVALID_INPUT });
const oneOf = <const Values extends readonly [string, ...string[]]>(values: Values) =>
  z.enum(values, { error: INVALID_INPUT });
/** A map of language code to text; its keys are free. */
const translations = () => z.record(z.string(), text(), { error: INVALID_INPUT }).optional();

const TargetPrinter = record({
  deviceId: text(),
  name: text(),
  location: text().optional(),
});

const OrderType = oneOf(['dine_in', 'takeaway', 'delivery']);

/** The fields every payload starts with. */
const common = {
  organizationId: text(),
  orderId: text(),
  targetPrinters: list(TargetPrinter),
};

const ReceiptItem = record({
  name: text(),
  nameTranslations: translations(),
  quantity: number(),
  itemPriceUsd: number(),
  itemPriceKhr: number().optional(),
  unitPriceUsd: number(),
  unitPriceKhr: number().optional(),
  variants: list(
    record({
      attributeName: text().optional(),
      attributeNameTranslations: translations(),
      name: text(),
      nameTranslations: translations(),
      priceUsd: number(),
      priceKhr: number().optional(),
    }),
  ).optional(),
  modifiers: list(
    record({
      name: text(),
      nameTranslations: translations(),
      priceUsd: number(),
      priceKhr: number().optional(),
    }),
  ).optional(),
  totalPriceUsd: number(),
  totalPriceKhr: number().optional(),
  notes: text().optional(),
  notesTranslations: translations(),
});

const ReceiptPayloadSchema = record({
  ...common,
  header: record({
    businessName: text(),
    logoUrl: text().optional(),
    address: text().optional(),
    taxId: text().optional(),
    phone: text().optional(),
  }),
  orderInfo: record({
    orderNumber: text(),
    orderType: OrderType,
    tableName: text().optional(),
    tableNameTranslations: translations(),
    customerName: text().optional(),
    customerPhone: text().optional(),
    serverName: text().optional(),
    createdAt: text(),
  }),
  items: list(ReceiptItem),
  subtotalUsd: number(),
  subtotalKhr: number().optional(),
  serviceChargeUsd: number().optional(),
  serviceChargeKhr: number().optional(),
  discount: record({
    amountUsd: number(),
    amountKhr: number().optional(),
    code: text().optional(),
  }).optional(),
  tax: record({
    name: text(),
    rate: number(),
    amountUsd: number(),
    amountKhr: number().optional(),
  }).optional(),
  totalUsd: number(),
  totalKhr: number().optional(),
  payments: list(
    record({
      method: text(),
      amountUsd: number(),
      amountKhr: number().optional(),
      reference: text().optional(),
    }),
  ),
  changeUsd: number().optional(),
  changeKhr: number().optional(),
  exchangeRate: number().optional(),
  footer: text().optional(),
});

const named = () => list(record({ name: text() })).optional();

const TicketPayloadSchema = record({
  ...common,
  station: oneOf(['kitchen', 'bar']),
  orderInfo: record({
    orderNumber: text(),
    orderType: OrderType,
    tableName: text().optional(),
    customerName: text().optional(),
    serverName: text().optional(),
    createdAt: text(),
  }),
  items: list(
    record({
      name: text(),
      quantity: number(),
      variants: named(),
      modifiers: named(),
      notes: text().optional(),
      course: text().optional(),
      categoryType: text().optional(),
    }),
  ),
});

const BillPayloadSchema = record({
  ...common,
  orderInfo: record({
    orderNumber: text(),
    orderType: OrderType,
    tableName: text().optional(),
    guestCount: number().optional(),
    createdAt: text(),
    elapsedMinutes: number().optional(),
  }),
  items: list(
    record({
      name: text(),
      quantity: number(),
      unitPrice: number(),
      totalPrice: number(),
    }),
  ),
  subtotal: number(),
  serviceCharge: number().optional(),
  tax: record({ name: text(), rate: number(), amount: number() }).optional(),
  total: number(),
});

const LabelPayloadSchema = record({
  ...common,
  orderId: text().optional(),
  labelType: oneOf(['item', 'barcode', 'takeaway', 'price']),
  itemName: text(),
  quantity: number(),
  price: number().optional(),
  barcode: text().optional(),
  date: text(),
  notes: text().optional(),
});

const ReprintPayloadSchema = record({
  ...common,
  documentType: oneOf(['receipt', 'ticket', 'bill', 'label']),
  reason: text().optional(),
  // Any value, null included, but the key itself must be there.
  data: z.any().nonoptional({ error: INVALID_INPUT }),
});

/** The schema of each print event type (the event name without its "print." prefix). */
export const PRINT_EVENT_SCHEMAS = {
  receipt: ReceiptPayloadSchema,
  ticket: TicketPayloadSchema,
  bill: BillPayloadSchema,
  label: LabelPayloadSchema,
  reprint: ReprintPayloadSchema,
} as const;

export type PrintEventType = keyof typeof PRINT_EVENT_SCHEMAS;
export type PrintPayload<Type extends PrintEventType> = z.output<(typeof PRINT_EVENT_SCHEMAS)[Type]>;
export type ReceiptPayload = PrintPayload<'receipt'>;
export type TicketPayload = PrintPayload<'ticket'>;
export type OrderType = z.output<typeof OrderType>;

/** An event type and its validated payload, as one value that TypeScript can narrow. */
export type PrintDocument = { [Type in PrintEventType]: [event: Type, payload: PrintPayload<Type>] }[PrintEventType];

/** The validated value, or the failure report (the issues as JSON indented by two spaces). */
export type PayloadValidation = { ok: true; document: PrintDocument } | { ok: false; report: string };

/** True for the five event types that have a schema (and not for names inherited by objects). */
export function isPrintEventType(event: unknown): event is PrintEventType {
  return typeof event === 'string' && Object.hasOwn(PRINT_EVENT_SCHEMAS, event);
}

/**
 * Validates `data` against the schema of `event`. The validated value holds only the schema's
 * keys; the report lists every issue in schema order. Never throws.
 */
export function validatePrintPayload(event: PrintEventType, data: unknown): PayloadValidation {
  const result = PRINT_EVENT_SCHEMAS[event].safeParse(data);
  if (!result.success) return { ok: false, report: JSON.stringify(result.error.issues, null, 2) };
  return { ok: true, document: [event, result.data] as PrintDocument };
}
