import { Badge } from '../../components/ui/badge';

/** One local printer. Every listed printer shows Ready: the agent prints to whatever it finds. */
export function PrinterRow({ name }: { name: string }) {
  return (
    <li className="flex items-center gap-3 rounded-lg border bg-card px-4 py-3">
      <span className="size-2 shrink-0 animate-pulse rounded-full bg-emerald-500" aria-hidden="true" />
      <span className="min-w-0 flex-1 truncate text-sm font-medium">{name}</span>
      <Badge variant="outline" className="uppercase">
        Ready
      </Badge>
    </li>
  );
}
