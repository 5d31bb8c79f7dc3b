// The receipt mock-up's own stylesheet: a 72 mm paper roll in black on white. The print rules
// only matter if the mock-up is ever printed from a browser; the agent never prints it.
export const RECEIPT_PREVIEW_CSS = `
.receipt-print {
  font-family: 'Courier New', monospace;
  width: 72mm;
  max-width: 72mm;
  margin: 0 auto;
  padding: 3mm;
  background: #fff;
  color: #000;
  font-size: 11px;
  line-height: 1.4;
}
.receipt-container { width: 100%; page-break-inside: avoid; break-inside: avoid; }
.receipt-header { text-align: center; margin-bottom: 8px; padding-bottom: 8px; border-bottom: 1px dashed #000; }
.receipt-logo { display: block; width: 40px; height: 40px; margin: 0 auto 4px; object-fit: contain; }
.receipt-title { font-size: 12px; font-weight: bold; text-transform: uppercase; margin-bottom: 2px; }
.receipt-section { margin: 6px 0; padding: 4px 0; }
.receipt-section-title {
  font-size: 10px;
  font-weight: bold;
  text-transform: uppercase;
  border-bottom: 1px solid #000;
  padding-bottom: 2px;
  margin-bottom: 4px;
}
.receipt-row, .receipt-summary-row { display: flex; justify-content: space-between; margin: 3px 0; font-size: 10px; }
.receipt-label { color: #000; }
.receipt-value { font-weight: 600; }
.receipt-item { margin: 4px 0; padding: 4px 0; border-bottom: 1px dotted #999; }
.receipt-item:last-child { border-bottom: none; }
.receipt-item-header { display: flex; justify-content: space-between; font-weight: bold; margin-bottom: 2px; }
.receipt-item-name { flex: 1; }
.receipt-item-qty { font-weight: normal; color: #000; }
.receipt-item-price { margin-left: 4px; white-space: nowrap; }
.receipt-item-details { font-size: 10px; color: #111; margin-top: 2px; }
.receipt-item-detail-row { display: flex; justify-content: space-between; margin: 1px 0; }
.receipt-summary { margin-top: 8px; padding-top: 8px; border-top: 1px dashed #000; }
.receipt-total { margin-top: 4px; padding-top: 4px; border-top: 1px solid #000; font-weight: bold; font-size: 11px; }
.receipt-footer { margin-top: 10px; padding-top: 8px; border-top: 1px dashed #000; text-align: center; font-size: 10px; }
.receipt-footer-text { margin: 3px 0; }
@media print {
  @page { size: 72mm auto; margin: 0; }
  body { margin: 0; padding: 0; }
  * { page-break-inside: avoid; break-inside: avoid; }
}
`;
