import type { ReactNode } from 'react';
import { mergeClassNames } from '../lib/merge-class-names';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from './ui/card';
import { PageShell } from './ui/page-shell';

/**
 * The card of the sign-in and organization screens, alone on the dark page: a centred header
 * (icon, title, optional text) above the screen's own content.
 */
export function ScreenCard({
  icon,
  title,
  description,
  className,
  children,
}: {
  icon: ReactNode;
  title: string;
  description?: ReactNode;
  className?: string;
  children?: ReactNode;
}) {
  return (
    <PageShell>
      <Card size="sm" className={mergeClassNames('w-full max-w-sm', className)}>
        <CardHeader className="justify-items-center gap-2 text-center">
          <div className="mb-2">{icon}</div>
          <CardTitle>{title}</CardTitle>
          {description !== undefined && <CardDescription className="wrap-anywhere">{description}</CardDescription>}
        </CardHeader>
        {children !== undefined && <CardContent className="grid gap-3">{children}</CardContent>}
      </Card>
    </PageShell>
  );
}
