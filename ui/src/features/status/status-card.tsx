import { connectionStatusLabel } from './connection-status';
import { useAppVersion } from './use-app-version';
import { useConnectionStatus } from './use-connection-status';

/** The start page for now: who we are, which build, and whether the realtime link is up. */
export function StatusCard() {
  const { version, error: versionError } = useAppVersion();
  const { status, error: statusError } = useConnectionStatus();
  const errors = [versionError, statusError].filter((error): error is string => error !== null);

  return (
    <main className="status-page">
      <section className="status-card" aria-labelledby="status-card-title">
        <h1 id="status-card-title" className="status-card__title">
          Tavrel Printer Client
        </h1>
        <dl className="status-card__facts">
          <div className="status-card__fact">
            <dt>Version</dt>
            <dd>{version ?? (versionError === null ? '…' : '—')}</dd>
          </div>
          <div className="status-card__fact">
            <dt>Connection</dt>
            <dd>
              <span className="status-dot" data-status={status ?? 'unknown'} aria-hidden="true" />
              {status !== null ? connectionStatusLabel(status) : statusError === null ? '…' : '—'}
            </dd>
          </div>
        </dl>
        {errors.map((error) => (
          <p key={error} className="status-card__error" role="alert">
            {error}
          </p>
        ))}
      </section>
    </main>
  );
}
