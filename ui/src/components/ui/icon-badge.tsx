import type { ComponentProps } from 'react';
import { mergeClassNames } from '../../lib/merge-class-names';

/** A 48 px rounded square with a thin border around a 20 px line icon. */
export function IconBadge({ className, ...props }: ComponentProps<'div'>) {
  return (
    <div
      className={mergeClassNames(
        'mx-auto flex size-12 items-center justify-center rounded-xl border bg-muted/50 text-foreground [&_svg]:size-5',
        className,
      )}
      {...props}
    />
  );
}
