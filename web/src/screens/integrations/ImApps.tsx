// The IM app cards of the messaging tab (account administrators only): one
// per platform, with its status, the credentials form (the secret is only
// ever sent, never shown back), test and removal.

import { useCallback, useEffect, useState } from 'react';
import { useT } from '../../frame/i18n';
import { integrationsTexts } from '../../texts/integrations';
import { confirm } from '../../widgets/confirm';
import { integrationsApi } from './api';
import { hasAgentId, imAppBody, imAppProblem, ImProvider, KEY_LABEL, keyChangeNeedsConfirm, SECRET_LABEL } from './model';

interface App {
  provider: ImProvider;
  configured: boolean;
  enabled: boolean;
  appKey: string;
  agentId: string;
  secretHint: string;
  lastTestError: string | null;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function ImApps({ say, onChanged }: { say: (text: string, tone?: 'error' | 'success') => void; onChanged: () => Promise<void> }) {
  const t = useT(integrationsTexts);
  const [apps, setApps] = useState<App[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(async () => {
    const a = await integrationsApi.imApps();
    if (!a.ok) {
      if (a.status !== 403) setError(a.status === 0 ? t('network') : (a.error ?? t('appsFailed')));
      setApps([]);
      return;
    }
    const list = Array.isArray(a.data.apps) ? (a.data.apps as Record<string, unknown>[]) : [];
    setApps(
      list
        .filter((x) => x && ['feishu', 'dingtalk', 'wecom'].includes(str(x.provider)))
        .map((x) => ({
          provider: x.provider as ImProvider,
          configured: x.configured === true,
          enabled: x.enabled === true,
          appKey: str(x.appKey),
          agentId: str(x.agentId),
          secretHint: str(x.secretHint),
          lastTestError: str(x.lastTestError) || null,
        })),
    );
  }, [t]);
  useEffect(() => void load(), [load]);
  if (error) return <div className="inline-error">{error}</div>;
  if (!apps?.length) return null;
  return (
    <div className="im-apps">
      {apps.map((app) => (
        <ImAppCard
          key={app.provider}
          app={app}
          say={say}
          reload={async () => {
            await Promise.all([load(), onChanged()]);
          }}
        />
      ))}
    </div>
  );
}

function ImAppCard({ app, say, reload }: { app: App; say: (text: string, tone?: 'error' | 'success') => void; reload: () => Promise<void> }) {
  const t = useT(integrationsTexts);
  const p = app.provider;
  const [form, setForm] = useState({ appKey: app.appKey, agentId: app.agentId, secret: '' });
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const status = !app.configured ? t('notConnected') : !app.enabled ? t('disabled') : app.lastTestError ? t('broken') : t('connected');
  const saved = app.configured ? app.appKey : null;

  const run = async (fn: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    try {
      await fn();
    } finally {
      setBusy(false);
    }
  };
  const save = () =>
    run(async () => {
      const pr = imAppProblem(p, form, saved);
      if (pr) {
        setProblem(
          pr.text === 'secretRequired' && saved === null ? t('secretNew', { secret: pr.secret }) : pr.text === 'keyRequired' ? t('keyRequired', { key: pr.key }) : pr.text === 'secretRequired' ? t('secretRequired', { key: pr.key, secret: pr.secret }) : t(pr.text),
        );
        return;
      }
      setProblem(null);
      if (keyChangeNeedsConfirm(p, form, saved) && !(await confirm({ message: t('keyChange'), action: t('save') }))) return;
      const a = await integrationsApi.saveImApp(imAppBody(p, form, app.configured ? app.enabled : true));
      if (!a.ok) {
        setProblem(a.status === 0 ? t('network') : (a.error ?? t('saveFailed')));
        return;
      }
      const cleared = typeof a.data.accountsCleared === 'number' ? a.data.accountsCleared : 0;
      say(cleared > 0 ? t('cleared', { count: cleared }) : t('savedTest'), 'success');
      setForm((f) => ({ ...f, secret: '' }));
      await reload();
    });
  const test = () =>
    run(async () => {
      const a = await integrationsApi.testImApp(p);
      if (a.ok) say(t('testOk'), 'success');
      else setProblem(a.status === 0 ? t('network') : (a.error ?? t('testFailed')));
      // the form keeps what was typed; only the status is read again
      if (a.status === 502) await reload();
    });
  const remove = () =>
    run(async () => {
      if (!(await confirm({ message: t('removeConfirm'), subject: t(p), action: t('remove'), danger: true }))) return;
      const a = await integrationsApi.removeImApp(p);
      if (!a.ok) say(a.status === 0 ? t('network') : (a.error ?? t('deleteFailed')));
      await reload();
    });

  return (
    <section className="im-app-card" data-provider={p}>
      <div className="im-app-head">
        <strong>{t(p)}</strong>
        <span className="chip">{status}</span>
      </div>
      <label className="field">
        <span className="field-label">{KEY_LABEL[p]}</span>
        <input value={form.appKey} aria-label={`${t(p)} ${KEY_LABEL[p]}`} onChange={(e) => setForm({ ...form, appKey: e.target.value })} />
      </label>
      {hasAgentId(p) && (
        <label className="field">
          <span className="field-label">AgentId</span>
          <input value={form.agentId} inputMode="numeric" aria-label={`${t(p)} AgentId`} onChange={(e) => setForm({ ...form, agentId: e.target.value })} />
        </label>
      )}
      <label className="field">
        <span className="field-label">{SECRET_LABEL[p]}</span>
        <input type="password" autoComplete="off" value={form.secret} aria-label={`${t(p)} ${SECRET_LABEL[p]}`}
          placeholder={app.configured && app.secretHint ? t('secretKept', { hint: app.secretHint }) : ''} onChange={(e) => setForm({ ...form, secret: e.target.value })} />
      </label>
      {problem && <div className="inline-error" role="alert">{problem}</div>}
      <div className="im-app-actions">
        <button type="button" className="button primary" disabled={busy} onClick={() => void save()}>{t('save')}</button>
        {app.configured && <button type="button" className="button" disabled={busy} onClick={() => void test()}>{t('test')}</button>}
        {app.configured && <button type="button" className="button" disabled={busy} onClick={() => void remove()}>{t('remove')}</button>}
      </div>
    </section>
  );
}
