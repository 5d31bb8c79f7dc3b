// The one receipt the preview shows: fixed sample data of a Khmer café, never from the service.

export interface PreviewReceipt {
  businessName: string;
  logoUrl: string;
  orderNumber: string;
  /** ISO 8601 text. */
  date: string;
  /** Already a display label, e.g. "Dine In". */
  orderType: string;
  tableName: string;
  paymentMethod: string;
  status: string;
  customer?: { name: string; phone: string };
  items: PreviewItem[];
  subtotal: number;
  serviceCharge: number;
  discountAmount: number;
  taxAmount: number;
  total: number;
}

export interface PreviewItem {
  name: string;
  quantity: number;
  unitPrice: number;
  totalPrice: number;
  variants?: { attributeName?: string; name: string; price: number }[];
  modifiers?: { name: string; price: number }[];
  note?: string;
}

export const SAMPLE_RECEIPT: PreviewReceipt = {
  businessName: 'កាហ្វេ Tavrel',
  logoUrl: '',
  orderNumber: '0042',
  date: new Date().toISOString(),
  orderType: 'Dine In',
  tableName: 'តុ ៥',
  paymentMethod: 'Cash',
  status: 'Completed',
  customer: { name: 'ចន ដូ', phone: '+៥៥ ១ ២៣៤ ៥៦៧៨' },
  items: [
    {
      name: 'ត្រីអាំងប៊ឺរក្រូចឆ្មារ',
      quantity: 2,
      unitPrice: 8.5,
      totalPrice: 17,
      variants: [{ attributeName: 'Size', name: 'ធំ', price: 2 }],
      modifiers: [{ name: 'ហិរបន្ថែម', price: 0.5 }],
    },
    { name: 'បាយឆា', quantity: 1, unitPrice: 4, totalPrice: 4 },
    { name: 'នំរុំសាច់ (៦ដុំ)', quantity: 1, unitPrice: 3.5, totalPrice: 3.5, note: 'បន្លែសុទ្ធ' },
  ],
  subtotal: 24.5,
  serviceCharge: 2.45,
  discountAmount: 1.5,
  taxAmount: 2.55,
  total: 28,
};
