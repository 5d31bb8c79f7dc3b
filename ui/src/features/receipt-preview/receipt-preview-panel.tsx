import { ReceiptPreview } from './receipt-preview';
import { SAMPLE_RECEIPT } from './sample-receipt';

/** The sample receipt on a light paper-coloured panel that scrolls when the receipt is taller. */
export function ReceiptPreviewPanel() {
  return (
    <div className="max-h-[36rem] overflow-auto rounded-lg border bg-[oklch(98.5%_.001_106.423)] p-2" data-testid="receipt-preview">
      <ReceiptPreview receipt={SAMPLE_RECEIPT} />
    </div>
  );
}
