// The About dialog (version, software update, launch at login, logs) and the
// update prompts: the full-screen block below the minimum version and the
// banner when a downloaded update is ready.

import { ArrowUpCircle, ChevronDown, ChevronUp, X } from 'lucide-react';
import { useEffect, useState, useSyncExternalStore } from 'react';
import { createPortal } from 'react-dom';
import logo from '../assets/128x128@2x.png';
import { failureText, invoke } from '../frame/bridge';
import { T, useT } from '../frame/i18n';
import { aboutTexts } from '../texts/about';
import { openKeyLayer } from '../widgets/keyLayers';
import { Modal } from '../widgets/modal';
import { Spinner } from '../widgets/views';
import { downloadPercent, uploadId, UNREACHABLE, UpdateStatus, useUpdateStatus } from './update';

type AboutT = T<Extract<keyof typeof aboutTexts.zh, string>>;

// ---- opening the dialog ----

let aboutOpen = false;
const openSubs = new Set<() => void>();
function setAboutOpen(v: boolean) {
  aboutOpen = v;
  for (const fn of openSubs) fn();
}
export function openAbout(): void {
  setAboutOpen(true);
}

// ---- restart button ----

export function RestartButton({ status, label, small = false }: { status: UpdateStatus; label: string; small?: boolean }) {
  const t = useT(aboutTexts);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const click = async () => {
    setInstalling(true);
    setError(null);
    try {
      await invoke('update_install');
    } catch (e) {
      // The program restarting into the new version ends the call: while it
      // cannot be reached the button keeps saying so, and its status comes
      // back once it is up. A program that answers failed to install.
      try {
        await invoke('update_status');
      } catch {
        return;
      }
      setInstalling(false);
      setError(failureText(e));
    }
  };
  const text = status.sending ? t('sending') : installing ? t('restarting') : label;
  return (
    <span className="restart">
      <button type="button" className={small ? 'button primary small' : 'button primary'} disabled={status.sending || installing} onClick={click}>
        {installing && <Spinner size={14} />}
        {text}
      </button>
      {error && <span className="inline-error">{error}</span>}
    </span>
  );
}

function statusLine(s: UpdateStatus, t: AboutT): string {
  if (!s.configured) return t('notConfigured');
  if (s.state === 'checking') return t('checking');
  if (s.state === 'downloading') {
    const p = downloadPercent(s);
    return t('downloading', { version: s.version ?? '' }) + (p === null ? t('downloadingDots') : t('downloadingPercent', { percent: p }));
  }
  if (s.state === 'error') return t('failed', { error: s.error ?? '' });
  return t('idleNothing');
}

// ---- prompts ----

const FOCUSABLE = 'button:not([disabled]), a[href], input:not([disabled]), [tabindex]:not([tabindex="-1"])';

/**
 * While the block shows, everything else on the page is out of reach: the
 * other children of the body are inert and hidden from screen readers (also
 * ones that appear later, such as toasts), Tab and Shift+Tab go round the
 * block's own controls, and no other key handler of the page sees a key.
 */
function useBlockEverythingElse(block: HTMLElement | null) {
  useEffect(() => {
    if (!block) return;
    const touched = new Map<Element, { inert: string | null; hidden: string | null }>();
    const shut = () => {
      for (const el of Array.from(document.body.children)) {
        if (el === block || touched.has(el) || el.tagName === 'SCRIPT') continue;
        touched.set(el, { inert: el.getAttribute('inert'), hidden: el.getAttribute('aria-hidden') });
        el.setAttribute('inert', '');
        el.setAttribute('aria-hidden', 'true');
      }
    };
    shut();
    const watch = new MutationObserver(shut);
    watch.observe(document.body, { childList: true });
    const focusables = () => Array.from(block.querySelectorAll<HTMLElement>(FOCUSABLE));
    // The block itself takes the focus, never its first button: a key typed
    // just as the block appears (Space, Enter) must not press "升级并重启"
    // and restart the program over the person's unsaved work. The buttons
    // are one Tab away.
    const into = () => {
      if (!block.contains(document.activeElement)) block.focus();
    };
    into();
    // The block's layer lies above every dialog, also ones opened before it:
    // it takes every key, so no handler behind it runs.
    const closeLayer = openKeyLayer('block', (e) => {
      if (e.key !== 'Tab') {
        // the block's own buttons still answer Enter and Space
        if (!block.contains(e.target as Node)) e.preventDefault();
        return true;
      }
      e.preventDefault();
      const list = focusables();
      if (list.length === 0) {
        block.focus();
        return true;
      }
      const at = list.indexOf(document.activeElement as HTMLElement);
      const next = at < 0 ? (e.shiftKey ? list.length - 1 : 0) : (at + (e.shiftKey ? list.length - 1 : 1)) % list.length;
      list[next].focus();
      return true;
    });
    document.addEventListener('focusin', into);
    return () => {
      closeLayer();
      document.removeEventListener('focusin', into);
      watch.disconnect();
      for (const [el, was] of touched) {
        if (was.inert === null) el.removeAttribute('inert');
        else el.setAttribute('inert', was.inert);
        if (was.hidden === null) el.removeAttribute('aria-hidden');
        else el.setAttribute('aria-hidden', was.hidden);
      }
    };
  }, [block]);
}

export function UpdateBlock() {
  const s = useUpdateStatus();
  if (!s?.required) return null;
  return <RequiredBlock s={s} />;
}

function RequiredBlock({ s }: { s: UpdateStatus }) {
  const t = useT(aboutTexts);
  const [block, setBlock] = useState<HTMLDivElement | null>(null);
  useBlockEverythingElse(block);
  const busy = s.state === 'checking' || s.state === 'downloading';
  return createPortal(
    <div ref={setBlock} className="update-block" role="alertdialog" aria-modal="true" aria-labelledby="update-block-title" tabIndex={-1}>
      <div className="update-block-card">
        <img src={logo} alt="" width={64} height={64} />
        <h1 id="update-block-title">{t('requiredTitle', { min: s.minVersion ?? '' })}</h1>
        <p>{t('requiredBody', { current: s.current })}</p>
        <p className="muted">{s.state === 'ready' ? t('readyBanner', { version: s.version ?? '' }) : statusLine(s, t)}</p>
        {s.state === 'ready' ? (
          <RestartButton status={s} label={t('updateRestart')} />
        ) : (
          s.configured && (
            <button type="button" className="button primary" disabled={busy} onClick={() => invoke('update_check').catch(() => {})}>
              {t('retry')}
            </button>
          )
        )}
      </div>
    </div>,
    document.body,
  );
}

export function UpdateBanner() {
  const s = useUpdateStatus();
  const t = useT(aboutTexts);
  const [notesOpen, setNotesOpen] = useState(false);
  if (!s || s.required || s.state !== 'ready' || s.later) return null;
  return (
    <div className="banner banner-info update-banner" role="status">
      <ArrowUpCircle size={16} />
      <div className="banner-text">
        <span>{t('readyBanner', { version: s.version ?? '' })}</span>
        {notesOpen && s.notes && <pre className="release-notes">{s.notes}</pre>}
      </div>
      <div className="banner-actions">
        {s.notes && (
          <button type="button" className="link-button" onClick={() => setNotesOpen((v) => !v)}>
            {t('whatsNew')} {notesOpen ? <ChevronUp size={14} /> : <ChevronDown size={14} />}
          </button>
        )}
        <RestartButton status={s} label={t('restartNow')} small />
        <button type="button" className="button small" onClick={() => invoke('update_later').catch(() => {})}>
          {t('later')}
        </button>
      </div>
    </div>
  );
}

// ---- dialog ----

function UpdateRow({ s, t }: { s: UpdateStatus; t: AboutT }) {
  // "pressed" once the check was asked for, "checked" once it was seen
  // running: only a check that ran and came back idle says up to date.
  const [pressed, setPressed] = useState(false);
  const [checked, setChecked] = useState(false);
  const busy = s.state === 'checking' || s.state === 'downloading';
  useEffect(() => {
    if (pressed && busy) setChecked(true);
  }, [pressed, busy]);
  let hint = t('updateHint');
  if (!s.configured) hint = t('notConfigured');
  else if (busy) hint = statusLine(s, t);
  else if (s.state === 'ready') hint = t('readyBanner', { version: s.version ?? '' });
  else if (s.state === 'idle' && checked) hint = t('upToDate');
  const error = s.state === 'error' ? (UNREACHABLE.test(s.error ?? '') ? t('unreachable') : t('failed', { error: s.error ?? '' })) : null;
  return (
    <div className="setting-row">
      <div className="setting-text">
        <div className="setting-title">{t('updateRow')}</div>
        <div className="setting-hint">{hint}</div>
        {error && <div className="inline-error">{error}</div>}
      </div>
      {s.state === 'ready' ? (
        <RestartButton status={s} label={t('restartNow')} />
      ) : (
        s.configured && (
          <button
            type="button"
            className="button"
            disabled={busy}
            onClick={() => {
              setPressed(true);
              setChecked(false);
              invoke('update_check').catch(() => {});
            }}
          >
            {busy && <Spinner size={14} />}
            {t('check')}
          </button>
        )
      )}
    </div>
  );
}

function AutostartRow({ t }: { t: AboutT }) {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    invoke<boolean>('autostart_status')
      .then((v) => setEnabled(!!v))
      .catch((e) => setError(failureText(e)));
  }, []);
  const toggle = async () => {
    if (enabled === null) return;
    setBusy(true);
    setError(null);
    try {
      setEnabled(!!(await invoke<boolean>('autostart_set', { enabled: !enabled })));
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="setting-row">
      <div className="setting-text">
        <div className="setting-title">{t('autostartRow')}</div>
        <div className="setting-hint">{t('autostartHint')}</div>
        {error && <div className="inline-error">{error}</div>}
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={!!enabled}
        aria-label={t('autostartRow')}
        className="switch"
        disabled={enabled === null || busy}
        onClick={toggle}
      >
        <span className="switch-knob" />
      </button>
    </div>
  );
}

function LogsRow({ t }: { t: AboutT }) {
  const [state, setState] = useState<'idle' | 'uploading' | 'uploaded' | 'failed' | 'saving' | 'saved'>('idle');
  const [message, setMessage] = useState<string | null>(null);
  const upload = async () => {
    setState('uploading');
    setMessage(null);
    try {
      const name = await invoke<string>('logs_upload');
      const id = typeof name === 'string' ? uploadId(name) : null;
      setState('uploaded');
      setMessage(t('uploaded') + (id ? t('uploadedId', { id }) : ''));
    } catch (e) {
      setState('failed');
      setMessage(failureText(e));
    }
  };
  const save = async () => {
    setState('saving');
    try {
      await invoke<string>('logs_export');
      setState('saved');
      setMessage(t('saved'));
    } catch (e) {
      setState('failed');
      setMessage(failureText(e));
    }
  };
  return (
    <div className="setting-row">
      <div className="setting-text">
        <div className="setting-title">{t('logsRow')}</div>
        <div className="setting-hint">{t('logsHint')}</div>
        {message && <div className={state === 'failed' ? 'inline-error' : 'inline-success'}>{message}</div>}
      </div>
      <div className="setting-actions">
        <button type="button" className="button" disabled={state === 'uploading' || state === 'saving'} onClick={upload}>
          {state === 'uploading' && <Spinner size={14} />}
          {state === 'uploading' ? t('uploading') : t('upload')}
        </button>
        {(state === 'failed' || state === 'saving') && (
          <button type="button" className="link-button" disabled={state === 'saving'} onClick={save}>
            {state === 'saving' ? t('saving') : t('saveInstead')}
          </button>
        )}
      </div>
    </div>
  );
}

const EMPTY_STATUS: UpdateStatus = {
  current: '',
  configured: false,
  state: '',
  version: null,
  notes: null,
  downloaded: 0,
  total: null,
  error: null,
  minVersion: null,
  required: false,
  sending: false,
  later: false,
};

export function AboutHost() {
  const open = useSyncExternalStore(
    (cb) => {
      openSubs.add(cb);
      return () => openSubs.delete(cb);
    },
    () => aboutOpen,
  );
  const s = useUpdateStatus() ?? EMPTY_STATUS;
  const t = useT(aboutTexts);
  if (!open) return null;
  const close = () => setAboutOpen(false);
  return (
    <Modal onClose={close} labelledBy="about-title">
      <div className="dialog-head">
        <span />
        <button type="button" className="icon-button" aria-label={t('close')} onClick={close}>
          <X size={16} />
        </button>
      </div>
      <div className="about-head">
        <img src={logo} alt="" width={72} height={72} />
        <h2 id="about-title">{t('name')}</h2>
        <div className="muted">{t('version', { current: s.current })}</div>
      </div>
      <div className="settings">
        <UpdateRow s={s} t={t} />
        <AutostartRow t={t} />
        <LogsRow t={t} />
      </div>
    </Modal>
  );
}
