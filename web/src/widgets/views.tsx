// Small shared views: loading spinner, not-found (as a page and as a note
// inside a panel or dialog), a screen refused to this user, error banner
// with retry, the boundary that keeps a failing screen to its own place, the
// controlled confirm/cancel dialog.

import { AlertCircle, Loader2, X } from 'lucide-react';
import { Component, ReactNode } from 'react';
import { Link } from 'react-router';
import { useT } from '../frame/i18n';
import { frameTexts } from '../texts/frame';
import { Modal } from './modal';

export function Spinner({ size = 18 }: { size?: number }) {
  return <Loader2 className="spin" size={size} aria-hidden="true" />;
}

export function LoadingView() {
  const t = useT(frameTexts);
  return (
    <div className="center-view" role="status" aria-label={t('loading')}>
      <Spinner size={28} />
    </div>
  );
}

export function NotFoundView({ title }: { title?: string }) {
  const t = useT(frameTexts);
  return (
    <div className="center-view">
      <div className="empty-card">
        {title && <div className="eyebrow">{title}</div>}
        <h1>{t('notFoundTitle')}</h1>
        <p>{t('notFoundBody')}</p>
        <Link className="button primary" to="/inbox">
          {t('backToInbox')}
        </Link>
      </div>
    </div>
  );
}

/**
 * A screen this user may not use, reached anyway (a typed address, an old
 * link): the address stays, the screen says why, and the way back to the
 * inbox is one click.
 */
export function RefusedView({ title, body }: { title: string; body: string }) {
  const t = useT(frameTexts);
  return (
    <div className="center-view">
      <div className="empty-card" role="status">
        <h1>{title}</h1>
        <p>{body}</p>
        <Link className="button primary" to="/inbox">
          {t('backToInbox')}
        </Link>
      </div>
    </div>
  );
}

/** The not-found texts inside a panel or dialog whose feature this desktop build does not carry yet. */
export function NotThereYetNote() {
  const t = useT(frameTexts);
  return (
    <div className="not-there-yet" role="status">
      <strong>{t('notFoundTitle')}</strong>
      <p className="muted">{t('notFoundBody')}</p>
    </div>
  );
}

function ScreenFailedView({ message, onRetry }: { message: string; onRetry: () => void }) {
  const t = useT(frameTexts);
  return (
    <div className="center-view">
      <div className="empty-card" role="alert">
        <h1>{t('screenFailedTitle')}</h1>
        <p>{t('screenFailedBody', { message })}</p>
        <button type="button" className="button primary" onClick={onRetry}>
          {t('retry')}
        </button>
      </div>
    </div>
  );
}

/**
 * A screen that throws while rendering shows its error in its own place;
 * the navigation around it keeps working, and going to another address
 * (`resetKey`) or retrying draws the screen afresh.
 */
export class ScreenBoundary extends Component<{ resetKey: string; children: ReactNode }, { failed: string | null; at: string }> {
  state = { failed: null as string | null, at: this.props.resetKey };

  static getDerivedStateFromProps(props: { resetKey: string }, state: { at: string }) {
    return props.resetKey === state.at ? null : { failed: null, at: props.resetKey };
  }

  static getDerivedStateFromError(error: unknown) {
    return { failed: (error instanceof Error ? error.message : String(error)).slice(0, 300) };
  }

  render() {
    if (this.state.failed !== null) return <ScreenFailedView message={this.state.failed} onRetry={() => this.setState({ failed: null })} />;
    return this.props.children;
  }
}

export function ErrorBanner({ message, onRetry }: { message: ReactNode; onRetry: () => void }) {
  const t = useT(frameTexts);
  return (
    <div className="banner banner-error" role="alert">
      <AlertCircle size={16} />
      <span className="banner-text">{message}</span>
      <div className="banner-actions">
        <button type="button" className="button small" onClick={onRetry}>
          {t('retry')}
        </button>
      </div>
    </div>
  );
}

export function ConfirmDialog({
  open,
  title,
  description,
  confirmLabel,
  cancelLabel,
  danger,
  loading,
  onConfirm,
  onCancel,
}: {
  open: boolean;
  title: ReactNode;
  description?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  loading?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const t = useT(frameTexts);
  if (!open) return null;
  return (
    <Modal onClose={onCancel} closable={!loading} labelledBy="dialog-title" size="small">
      <div className="dialog-head">
        <h2 id="dialog-title">{title}</h2>
        <button type="button" className="icon-button" aria-label={t('close')} onClick={onCancel} disabled={loading}>
          <X size={16} />
        </button>
      </div>
      {description && <div className="dialog-body">{description}</div>}
      <div className="dialog-actions">
        <button type="button" className="button" onClick={onCancel} disabled={loading}>
          {cancelLabel ?? t('cancel')}
        </button>
        <button type="button" className={danger ? 'button danger' : 'button primary'} onClick={onConfirm} disabled={loading}>
          {loading && <Spinner size={14} />}
          {confirmLabel ?? t('confirm')}
        </button>
      </div>
    </Modal>
  );
}
