import type { ComponentProps } from 'react';
import { mergeClassNames } from '../../lib/merge-class-names';

const variantClassNames = {
  default: 'bg-primary text-primary-foreground hover:bg-primary/85',
  outline: 'border border-border bg-input/30 hover:bg-input/50 text-foreground',
  ghost: 'text-foreground hover:bg-muted/60',
} as const;

const sizeClassNames = {
  default: 'h-8 gap-1.5 px-3 text-sm',
  sm: 'h-7 gap-1 rounded-md px-2.5 text-[0.8rem]',
  xs: 'h-6 gap-1 rounded-md px-2 text-xs',
} as const;

export interface ButtonProps extends ComponentProps<'button'> {
  variant?: keyof typeof variantClassNames;
  size?: keyof typeof sizeClassNames;
}

export function Button({ variant = 'default', size = 'default', className, type = 'button', ...props }: ButtonProps) {
  return (
    <button
      type={type}
      data-variant={variant}
      data-size={size}
      className={mergeClassNames(
        'inline-flex shrink-0 cursor-pointer items-center justify-center rounded-lg font-medium whitespace-nowrap transition-colors outline-none select-none',
        'focus-visible:ring-3 focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-50',
        '[&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*=size-])]:size-4',
        variantClassNames[variant],
        sizeClassNames[size],
        className,
      )}
      {...props}
    />
  );
}
