// The connect dialog: recognises the provider from the address and guides
// the user to the right credential, fills the servers, and shows the three
// stages of the connection test as the desktop reports them.

import { Check, ChevronDown, ChevronRight, Loader2, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { listen } from '../../frame/bridge';
import { emitPage } from '../../frame/events';
import { useT } from '../../frame/i18n';
import { mailboxesTexts } from '../../texts/mailboxes';
import { Modal } from '../../widgets/modal';
import { Spinner } from '../../widgets/views';
import { mailboxesApi } from './api';
import { canSubmit, connectBody, ConnectForm, smtpGuess, withAddress } from './form';
import { buttonKey, Stage, stageOf, STAGES, stepStates } from './progress';
import { Provider, providerOf, unsupported, validAddress } from './providers';

type MT = ReturnType<typeof useT<typeof mailboxesTexts.zh>>;
type Key = Parameters<MT>[0];

function providerText(t: MT, p: Provider, part: string): string {
  const key = `provider.${p.id}.${part}`;
  return key in mailboxesTexts.zh ? t(key as Key) : '';
}

export interface ConnectOpen {
  form: ConnectForm;
  /** An existing mailbox whose saved password may be kept. */
  reuseSaved: boolean;
  title: 'dialogNew' | 'dialogExisting';
}

export function ConnectDialog({
  open,
  teamId,
  onClose,
  onConnected,
  isOpen,
}: {
  open: ConnectOpen;
  teamId: string | null;
  onClose: () => void;
  onConnected: (mailboxId: string | null) => void;
  /** Whether the dialog is still shown when the answer comes (else the failure becomes a page notice). */
  isOpen: () => boolean;
}) {
  const t = useT(mailboxesTexts);
  const [form, setForm] = useState<ConnectForm>(open.form);
  const [serversOpen, setServersOpen] = useState(!!open.form.host || !!open.form.email);
  const [unknown, setUnknown] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [stage, setStage] = useState<Stage | null>(null);
  const [outcome, setOutcome] = useState<'idle' | 'running' | 'failed'>('idle');
  const [error, setError] = useState<string | null>(null);
  // The progress events of the current attempt. The listener is set up when
  // the dialog opens, so that the event stream is connected before the first
  // stage is reported; events that come after the answer still mark the stage.
  const progressId = useRef<string | null>(null);
  useEffect(
    () =>
      listen('tidepost:mailbox-connect-progress', (payload) => {
        const s = progressId.current ? stageOf(payload, progressId.current) : null;
        if (s) setStage(s);
      }),
    [],
  );

  const provider = providerOf(form.email);
  const blocked = unsupported(provider);
  const set = <K extends keyof ConnectForm>(k: K, v: ConnectForm[K]) => setForm((f) => ({ ...f, [k]: v }));

  const onEmail = (email: string) => {
    setForm((f) => withAddress({ ...f, email }, f.email));
    setUnknown(false);
  };
  const onEmailBlur = () => {
    if (validAddress(form.email) && !providerOf(form.email)) {
      setUnknown(true);
      if (!form.host.trim() || !form.smtpHost.trim()) setServersOpen(true);
    }
  };
  const onHostBlur = () => {
    if (!form.smtpHost.trim()) set('smtpHost', smtpGuess(form.host));
  };

  const submit = async () => {
    if (!canSubmit(form, { submitting, reuseSaved: open.reuseSaved })) return;
    const id = crypto.randomUUID();
    progressId.current = id;
    setSubmitting(true);
    setStage(null);
    setOutcome('running');
    setError(null);
    const r = await mailboxesApi.connect(connectBody(form, teamId, id));
    setSubmitting(false);
    if (r.ok && r.data.connected === true) {
      progressId.current = null;
      setForm((f) => ({ ...f, password: '' }));
      setOutcome('idle');
      onConnected(typeof r.data.mailboxId === 'string' ? r.data.mailboxId : null);
      return;
    }
    const text = (!r.ok && r.error) || (!r.ok && r.status === 0 ? t('network') : t('connectFailed'));
    setOutcome('failed');
    if (isOpen()) setError(text);
    else emitPage('tidepost:notice', text);
  };

  const steps = outcome === 'idle' ? null : stepStates(stage, outcome === 'failed' ? 'failed' : 'running');
  const passwordLabel = provider
    ? provider.kind === 'app_password'
      ? t('passwordPaste', { credential: providerText(t, provider, 'credential') })
      : providerText(t, provider, 'credential')
    : t('password');
  const stepCount = provider?.stepLinks.length ?? 0;

  return (
    <Modal onClose={onClose} labelledBy="connect-title" size="medium">
      <div className="dialog-head">
        <h2 id="connect-title">{t(open.title)}</h2>
        <button type="button" className="icon-button" aria-label={t('close')} onClick={onClose}>
          <X size={16} />
        </button>
      </div>
      <form
        className="dialog-body form-stack connect-form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label className="field">
          <span className="field-label">{t('email')}</span>
          <input
            name="email"
            type="email"
            autoComplete="off"
            value={form.email}
            disabled={open.reuseSaved || submitting}
            onChange={(e) => onEmail(e.target.value)}
            onBlur={onEmailBlur}
          />
        </label>
        {provider && (
          <div className={`provider-guide${blocked ? ' blocked' : ''}`} data-provider={provider.id}>
            <div className="provider-name">{providerText(t, provider, 'name')}</div>
            <p>{providerText(t, provider, 'summary')}</p>
            {stepCount > 0 && (
              <ol className="provider-steps">
                {provider.stepLinks.map((link, i) => (
                  <li key={i}>
                    {providerText(t, provider, `step${i + 1}`)}
                    {link && provider.links[link] && (
                      <>
                        {' '}
                        <a href={provider.links[link]} target="_blank" rel="noreferrer">
                          {providerText(t, provider, `step${i + 1}.action`)}
                        </a>
                      </>
                    )}
                  </li>
                ))}
              </ol>
            )}
          </div>
        )}
        {unknown && !provider && <div className="banner banner-info unknown-provider">{t('unknownProvider')}</div>}
        <fieldset className="connect-fields" disabled={blocked || submitting}>
          <label className="field">
            <span className="field-label">{passwordLabel}</span>
            <input
              name="password"
              type="password"
              autoComplete="new-password"
              value={form.password}
              placeholder={open.reuseSaved ? t('passwordReuse') : ''}
              onChange={(e) => set('password', e.target.value)}
            />
            {provider && providerText(t, provider, 'hint') && <span className="field-hint">{providerText(t, provider, 'hint')}</span>}
            {open.reuseSaved && <span className="field-hint">{t('passwordSaved')}</span>}
          </label>
          <button type="button" className="link-button servers-toggle" onClick={() => setServersOpen((o) => !o)} aria-expanded={serversOpen}>
            {serversOpen ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
            {t('servers')}
          </button>
          {serversOpen && (
            <div className="server-grid">
              <label className="field">
                <span className="field-label">{t('imapHost')}</span>
                <input name="host" value={form.host} onChange={(e) => set('host', e.target.value)} onBlur={onHostBlur} />
              </label>
              <label className="field">
                <span className="field-label">{t('imapPort')}</span>
                <input name="port" inputMode="numeric" value={form.port} onChange={(e) => set('port', e.target.value.replace(/\D/g, ''))} />
              </label>
              <label className="check-row server-wide">
                <input type="checkbox" name="secure" checked={form.secure} onChange={(e) => set('secure', e.target.checked)} />
                {t('imapSecure')}
              </label>
              <label className="field">
                <span className="field-label">{t('smtpHost')}</span>
                <input name="smtpHost" value={form.smtpHost} onChange={(e) => set('smtpHost', e.target.value)} />
              </label>
              <label className="field">
                <span className="field-label">{t('smtpPort')}</span>
                <input name="smtpPort" inputMode="numeric" value={form.smtpPort} onChange={(e) => set('smtpPort', e.target.value.replace(/\D/g, ''))} />
              </label>
              <label className="field server-wide">
                <span className="field-label">{t('smtpSecurity')}</span>
                <select name="smtpSecurity" value={form.smtpSecurity} onChange={(e) => set('smtpSecurity', e.target.value as ConnectForm['smtpSecurity'])}>
                  <option value="tls">{t('securityTls')}</option>
                  <option value="starttls">{t('securityStarttls')}</option>
                  <option value="none">{t('securityNone')}</option>
                </select>
              </label>
              <label className="field server-wide">
                <span className="field-label">{t('authservId')}</span>
                <input name="authservId" value={form.authservId} placeholder={t('authservIdHint')} onChange={(e) => set('authservId', e.target.value)} />
              </label>
            </div>
          )}
        </fieldset>
        {steps && (
          <ol className="connect-steps">
            {STAGES.map((s) => (
              <li key={s} className={`connect-step ${steps[s]}`} data-stage={s} data-state={steps[s]}>
                <span className="connect-step-mark">
                  {steps[s] === 'done' ? <Check size={12} /> : steps[s] === 'active' ? <Loader2 className="spin" size={12} /> : steps[s] === 'failed' ? <X size={12} /> : null}
                </span>
                {t(s === 'imap' ? 'stepImap' : s === 'smtp' ? 'stepSmtp' : 'stepSave')}
              </li>
            ))}
          </ol>
        )}
        {error && (
          <div className="inline-error connect-error" role="alert">
            {error}
          </div>
        )}
        <div className="dialog-actions">
          <button type="button" className="button" onClick={onClose}>
            {t('cancel')}
          </button>
          <button type="submit" className="button primary" disabled={!canSubmit(form, { submitting, reuseSaved: open.reuseSaved })}>
            {submitting && <Spinner size={14} />}
            {submitting ? t(buttonKey(stage)) : t('submit')}
          </button>
        </div>
      </form>
    </Modal>
  );
}
