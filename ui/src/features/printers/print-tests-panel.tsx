import { Printer } from 'lucide-react';
import { toast } from 'sonner';
import { Button } from '../../components/ui/button';
import { rpc } from '../../lib/rpc';
import type { TestPrintType } from '../../lib/test-payloads';
import { printTest } from './printer-actions';

/** The print test buttons, in the order shown. */
const TEST_PRINT_TYPES: readonly { type: TestPrintType; label: string; description: string }[] = [
  { type: 'receipt', label: 'Receipt', description: 'Test receipt' },
  { type: 'ticket', label: 'Ticket', description: 'Kitchen' },
];

export function PrintTestsPanel() {
  return (
    <section className="grid grid-cols-1 gap-3 rounded-xl border bg-card p-4" aria-labelledby="print-tests-heading">
      <h3 id="print-tests-heading" className="text-sm font-medium">
        Print Tests
      </h3>
      <div className="grid grid-cols-2 gap-2 sm:grid-cols-4">
        {TEST_PRINT_TYPES.map(({ type, label, description }) => (
          <Button key={type} variant="outline" size="sm" className="justify-start" onClick={() => void printTest(type, rpc.request, toast)}>
            <Printer />
            {label}
            <span className="ml-auto min-w-0 truncate text-[0.7rem] font-normal text-muted-foreground">{description}</span>
          </Button>
        ))}
      </div>
    </section>
  );
}
