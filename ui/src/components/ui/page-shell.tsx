import type { ComponentProps } from 'react';
import { mergeClassNames } from '../../lib/merge-class-names';

/** A full-height dark page with the dot grid, its content centred. */
export function PageShell({ className, ...props }: ComponentProps<'main'>) {
  return (
    <main
      className={mergeClassNames(
        'dark dot-grid flex min-h-svh items-center justify-center bg-background p-8 text-foreground',
        className,
      )}
      {...props}
    />
  );
}
