import { Badge } from '../../components/ui/badge';
import { mergeClassNames } from '../../lib/merge-class-names';
import { printerStateDisplay } from './printer-state';

/** One local printer with the state the agent reports for it. */
export function PrinterRow({ name, state }: { name: string; state: unknown }) {
  const display = printerStateDisplay(state);
  return (
    <li className="flex items-center gap-3 rounded-lg border bg-card px-4 py-3">
      <span
        className={mergeClassNames('size-2 shrink-0 rounded-full', display.dot, display.pulse && 'animate-pulse-briefly')}
        data-state={display.text}
        aria-hidden="true"
      />
      <span className="min-w-0 flex-1 truncate text-sm font-medium">{name}</span>
      <Badge variant="outline" className="uppercase">
        {display.text}
      </Badge>
    </li>
  );
}
