// Toasts: short messages with a tone that go away by themselves (errors after
// 10 s, others after 6 s, 0 keeps them); hovering pauses the timer. Floating
// toasts live in one page-wide container "tidepost-toasts" at the top centre.

import { AlertTriangle, CheckCircle2, Info, X, XCircle } from 'lucide-react';
import { ReactNode, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { createPortal } from 'react-dom';
import { useT } from '../frame/i18n';
import { onPage } from '../frame/events';
import { frameTexts } from '../texts/frame';

export type Tone = 'info' | 'success' | 'error' | 'warning';

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface ToastSpec {
  message: ReactNode;
  tone?: Tone;
  action?: ToastAction;
  secondary?: ToastAction;
  /** Milliseconds; 0 keeps the toast until dismissed. */
  duration?: number;
}

interface Shown extends ToastSpec {
  id: number;
}

let nextId = 1;
let shown: Shown[] = [];
const subscribers = new Set<() => void>();
function publish() {
  for (const s of subscribers) s();
}

export function defaultDuration(tone: Tone): number {
  return tone === 'error' ? 10_000 : 6_000;
}

/** Shows a floating toast; answers the function that removes it. */
export function showToast(spec: ToastSpec): () => void {
  const id = nextId++;
  shown = [...shown, { ...spec, id }];
  publish();
  return () => dismissToast(id);
}

export function dismissToast(id: number): void {
  shown = shown.filter((t) => t.id !== id);
  publish();
}

const ICONS: Record<Tone, ReactNode> = {
  info: <Info size={16} />,
  success: <CheckCircle2 size={16} />,
  error: <XCircle size={16} />,
  warning: <AlertTriangle size={16} />,
};

/** One toast; usable in place by screens as well as in the floating container. */
export function Toast({ spec, onDismiss }: { spec: ToastSpec; onDismiss: () => void }) {
  const tone = spec.tone ?? 'info';
  const duration = spec.duration ?? defaultDuration(tone);
  const [hover, setHover] = useState(false);
  const left = useRef(duration);
  const t = useT(frameTexts);

  useEffect(() => {
    if (duration === 0 || hover) return;
    const started = Date.now();
    const timer = setTimeout(onDismiss, left.current);
    return () => {
      clearTimeout(timer);
      left.current -= Date.now() - started;
    };
  }, [hover, duration, onDismiss]);

  return (
    <div
      className={`toast toast-${tone}`}
      role={tone === 'error' ? 'alert' : 'status'}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
    >
      <span className="toast-icon">{ICONS[tone]}</span>
      <span className="toast-message">{spec.message}</span>
      {spec.action && (
        <button type="button" className="link-button" onClick={() => { spec.action!.run(); onDismiss(); }}>
          {spec.action.label}
        </button>
      )}
      {spec.secondary && (
        <button type="button" className="link-button muted" onClick={() => { spec.secondary!.run(); onDismiss(); }}>
          {spec.secondary.label}
        </button>
      )}
      <button type="button" className="icon-button" aria-label={t('close')} onClick={onDismiss}>
        <X size={14} />
      </button>
    </div>
  );
}

function useToasts(): Shown[] {
  return useSyncExternalStore(
    (cb) => {
      subscribers.add(cb);
      return () => subscribers.delete(cb);
    },
    () => shown,
  );
}

function container(): HTMLElement {
  let el = document.getElementById('tidepost-toasts');
  if (!el) {
    el = document.createElement('div');
    el.id = 'tidepost-toasts';
    document.body.appendChild(el);
  }
  return el;
}

/** The floating toasts and the notice (page event "tidepost:notice"). */
export function ToastHost() {
  const list = useToasts();
  useEffect(() => {
    let removeNotice: (() => void) | null = null;
    const off = onPage<unknown>('tidepost:notice', (detail) => {
      removeNotice?.();
      const text = typeof detail === 'string' ? detail : String(detail ?? '');
      if (text) removeNotice = showToast({ message: text, tone: 'error' });
    });
    return () => {
      off();
      removeNotice?.();
    };
  }, []);
  return createPortal(
    <>
      {list.map((s) => (
        <Toast key={s.id} spec={s} onDismiss={() => dismissToast(s.id)} />
      ))}
    </>,
    container(),
  );
}
