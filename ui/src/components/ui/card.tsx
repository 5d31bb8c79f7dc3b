import type { ComponentProps } from 'react';
import { mergeClassNames } from '../../lib/merge-class-names';

export function Card({ size = 'default', className, ...props }: ComponentProps<'div'> & { size?: 'default' | 'sm' }) {
  return (
    <div
      data-size={size}
      className={mergeClassNames(
        'group/card flex flex-col gap-6 rounded-xl border bg-card py-6 text-sm text-card-foreground shadow-sm data-[size=sm]:gap-4 data-[size=sm]:py-4',
        className,
      )}
      {...props}
    />
  );
}

export function CardHeader({ className, ...props }: ComponentProps<'div'>) {
  return <div className={mergeClassNames('grid gap-1.5 px-6 group-data-[size=sm]/card:px-4', className)} {...props} />;
}

export function CardTitle({ className, ...props }: ComponentProps<'h2'>) {
  return <h2 className={mergeClassNames('text-base leading-snug font-medium', className)} {...props} />;
}

export function CardDescription({ className, ...props }: ComponentProps<'p'>) {
  return <p className={mergeClassNames('text-sm text-muted-foreground', className)} {...props} />;
}

export function CardContent({ className, ...props }: ComponentProps<'div'>) {
  return <div className={mergeClassNames('px-6 group-data-[size=sm]/card:px-4', className)} {...props} />;
}
