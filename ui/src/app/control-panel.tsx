import { CircleCheck, Printer, RefreshCw, Send, Activity } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { toast } from 'sonner';
import { Button } from '../components/ui/button';
import { Card } from '../components/ui/card';
import { LaunchOnStartupCard } from '../features/auto-start/launch-on-startup-card';
import { PrintTestsPanel } from '../features/printers/print-tests-panel';
import { printerCount, RATE_LIMITED_TEXT, refreshPrinters, syncPrinters } from '../features/printers/printer-actions';
import { usePrinterContext } from '../features/printers/printer-provider';
import { PrinterRow } from '../features/printers/printer-row';
import { readyPrinterCount } from '../features/printers/printer-state';
import { ReceiptPreviewPanel } from '../features/receipt-preview/receipt-preview-panel';
import { rpc } from '../lib/rpc';
import { AppHeader } from './app-header';

function Figure({ icon, value, caption }: { icon: ReactNode; value: string; caption: string }) {
  return (
    <Card size="sm" className="flex-row items-center gap-3 px-4" data-testid="figure">
      <span className="flex size-9 shrink-0 items-center justify-center rounded-lg border bg-muted/50 [&_svg]:size-4">{icon}</span>
      <div className="grid">
        <span className="text-2xl leading-tight font-semibold tabular-nums">{value}</span>
        <span className="text-xs text-muted-foreground">{caption}</span>
      </div>
    </Card>
  );
}

function NoPrinters() {
  return (
    <Card size="sm" className="items-center py-10 text-center">
      <Printer className="size-10 text-muted-foreground/40" aria-hidden="true" />
      <div className="grid gap-1">
        <p className="text-sm font-medium">No printers detected</p>
        <p className="text-xs text-muted-foreground">Connect a printer and refresh to see it here.</p>
      </div>
    </Card>
  );
}

export function ControlPanel() {
  const { printers, refresh } = usePrinterContext();
  const [rateLimited, setRateLimited] = useState(false);
  const [previewOpen, setPreviewOpen] = useState(false);
  const count = printers.length;

  return (
    <div className="dark dot-grid min-h-svh bg-background text-foreground">
      <AppHeader />
      {/* Columns of minmax(0, 1fr) throughout: a long printer name is cut, it does not widen the page. */}
      <main className="mx-auto grid max-w-4xl grid-cols-1 gap-6 px-4 pt-22 pb-12">
        <div className="grid gap-1">
          <h1 className="text-xl font-semibold">Control Panel</h1>
          <p className="text-sm text-muted-foreground">{printerCount(count)} connected</p>
        </div>

        <LaunchOnStartupCard />

        <div className="grid grid-cols-1 gap-3 sm:grid-cols-3">
          <Figure icon={<Printer />} value={String(count)} caption="Printers" />
          <Figure icon={<CircleCheck className="text-emerald-500" />} value={count > 0 ? String(readyPrinterCount(printers)) : '—'} caption="Online" />
          <Figure icon={<Activity />} value="—" caption="Active Job" />
        </div>

        <section className="grid grid-cols-1 gap-3" aria-labelledby="printers-heading">
          <div className="flex flex-wrap items-center gap-2">
            <h2 id="printers-heading" className="mr-auto text-sm font-medium">
              Printers
            </h2>
            {rateLimited && <span className="text-xs text-amber-500">{RATE_LIMITED_TEXT}</span>}
            <Button variant="ghost" size="xs" onClick={() => void syncPrinters(rpc.request, setRateLimited, toast)}>
              <Send />
              Sync Printers
            </Button>
            <Button variant="ghost" size="xs" onClick={() => void refreshPrinters(rpc.request, refresh, toast)}>
              <RefreshCw />
              Refresh
            </Button>
          </div>
          {count > 0 ? (
            <ul className="grid grid-cols-1 gap-2" aria-label="Printer list">
              {printers.map((printer, index) => (
                <PrinterRow key={`${index}:${printer.name}`} name={printer.name} state={printer.state} />
              ))}
            </ul>
          ) : (
            <NoPrinters />
          )}
        </section>

        {count > 0 && <PrintTestsPanel />}

        <section className="grid grid-cols-1 gap-3">
          <button
            type="button"
            onClick={() => setPreviewOpen((open) => !open)}
            className="cursor-pointer justify-self-start text-xs text-muted-foreground underline-offset-4 hover:text-foreground hover:underline"
          >
            {previewOpen ? 'Hide' : 'Show'} Receipt Preview
          </button>
          {previewOpen && <ReceiptPreviewPanel />}
        </section>
      </main>
    </div>
  );
}
