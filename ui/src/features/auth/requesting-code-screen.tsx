import { LoaderCircle } from 'lucide-react';
import { ScreenCard } from '../../components/screen-card';

export function RequestingCodeScreen() {
  return (
    <ScreenCard
      icon={<LoaderCircle className="size-6 animate-spin-briefly text-muted-foreground" aria-hidden="true" />}
      title="Requesting device code..."
    />
  );
}
