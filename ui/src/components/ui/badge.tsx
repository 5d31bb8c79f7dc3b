import type { ComponentProps } from 'react';
import { mergeClassNames } from '../../lib/merge-class-names';

const variantClassNames = {
  default: 'border-transparent bg-primary text-primary-foreground',
  outline: 'border-border text-foreground',
} as const;

export function Badge({ variant = 'default', className, ...props }: ComponentProps<'span'> & { variant?: keyof typeof variantClassNames }) {
  return (
    <span
      data-variant={variant}
      className={mergeClassNames(
        'inline-flex h-5 shrink-0 items-center justify-center gap-1 rounded-4xl border px-2 text-xs font-medium whitespace-nowrap',
        variantClassNames[variant],
        className,
      )}
      {...props}
    />
  );
}
