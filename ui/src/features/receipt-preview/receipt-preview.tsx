import { formatMoney } from '../../lib/format-money';
import { RECEIPT_PREVIEW_CSS } from './receipt-preview-css';
import { formatPreviewDate } from './format-preview-date';
import type { PreviewItem, PreviewReceipt } from './sample-receipt';

/** " (+$2.00 × 2)": an add-on's price, times the quantity when more than one. */
function addon(price: number, quantity: number): string {
  return ` (+${formatMoney(price)}${quantity > 1 ? ` × ${quantity}` : ''})`;
}

function Row({ label, value, className = 'receipt-row' }: { label: string; value: string; className?: string }) {
  return (
    <div className={className}>
      <span className="receipt-label">{label}</span>
      <span className="receipt-value">{value}</span>
    </div>
  );
}

function Item({ item }: { item: PreviewItem }) {
  const modifiers = item.modifiers ?? [];
  return (
    <div className="receipt-item">
      <div className="receipt-item-header">
        <span className="receipt-item-name">
          {item.name}
          <span className="receipt-item-qty"> x{item.quantity}</span>
        </span>
        <span className="receipt-item-price">{formatMoney(item.totalPrice)}</span>
      </div>
      <div className="receipt-item-details">
        <div className="receipt-item-detail-row">
          <span>
            {formatMoney(item.unitPrice)} × {item.quantity}
          </span>
          <span>{formatMoney(item.unitPrice * item.quantity)}</span>
        </div>
        {(item.variants ?? []).map((variant, index) => (
          <div className="receipt-item-detail-row" key={index}>
            <span>
              {variant.attributeName ? `${variant.attributeName}: ` : ''}
              {variant.name}
              {variant.price !== 0 ? addon(variant.price, item.quantity) : ''}
            </span>
          </div>
        ))}
        {modifiers.length > 0 && (
          <div className="receipt-item-detail-row">
            <span>
              Modifier: {modifiers.map((modifier) => `${modifier.name}${addon(modifier.price, item.quantity)}`).join(', ')}
            </span>
          </div>
        )}
        {item.note && (
          <div className="receipt-item-detail-row">
            <span>Note: {item.note}</span>
          </div>
        )}
      </div>
    </div>
  );
}

/** An HTML mock-up of a 72 mm paper receipt. */
export function ReceiptPreview({ receipt }: { receipt: PreviewReceipt }) {
  return (
    <>
      <style>{RECEIPT_PREVIEW_CSS}</style>
      <div className="receipt-print">
        <div className="receipt-container">
          <div className="receipt-header">
            {receipt.logoUrl !== '' && <img className="receipt-logo" src={receipt.logoUrl} alt={receipt.businessName} />}
            <div className="receipt-title">{receipt.businessName}</div>
          </div>

          <div className="receipt-section">
            <Row label="Receipt No" value={`#${receipt.orderNumber}`} />
            <Row label="Date" value={formatPreviewDate(receipt.date)} />
            <Row label="Order Type:" value={receipt.orderType} />
            {receipt.tableName !== '' && <Row label="Table:" value={receipt.tableName} />}
            <div className="receipt-row">
              <span className="receipt-label">Payment:</span>
              <span className="receipt-value capitalize">{receipt.paymentMethod}</span>
            </div>
            <Row label="Status:" value={receipt.status} />
          </div>

          {receipt.customer && (
            <div className="receipt-section">
              <div className="receipt-section-title">Customer</div>
              <Row label="Name:" value={receipt.customer.name} />
              {receipt.customer.phone !== '' && <Row label="Phone:" value={receipt.customer.phone} />}
            </div>
          )}

          <div className="receipt-section">
            <div className="receipt-section-title">Order Items</div>
            {receipt.items.map((item, index) => (
              <Item item={item} key={index} />
            ))}
          </div>

          <div className="receipt-summary">
            <Row className="receipt-summary-row" label="Subtotal:" value={formatMoney(receipt.subtotal)} />
            {receipt.discountAmount > 0 && (
              <Row className="receipt-summary-row" label="Discount:" value={`-${formatMoney(receipt.discountAmount)}`} />
            )}
            {receipt.serviceCharge > 0 && (
              <Row className="receipt-summary-row" label="Service Charge:" value={formatMoney(receipt.serviceCharge)} />
            )}
            {receipt.taxAmount > 0 && <Row className="receipt-summary-row" label="Tax:" value={formatMoney(receipt.taxAmount)} />}
            <div className="receipt-summary-row receipt-total">
              <span className="receipt-label uppercase">Total:</span>
              <span className="receipt-value">{formatMoney(receipt.total)}</span>
            </div>
          </div>

          <div className="receipt-footer">
            <p className="receipt-footer-text">Thank you for your visit</p>
            <p className="receipt-footer-text">Please come again</p>
            <p className="receipt-footer-text" style={{ marginTop: 12, fontSize: 10, color: '#666' }}>
              Powered by Tavrel
            </p>
          </div>
        </div>
      </div>
    </>
  );
}
