// The integrations screen: the messaging tab (the account's IM apps) and, in
// team spaces, the webhooks tab with the team's push channels. Only team
// managers and account administrators open it.

import { useCallback, useEffect, useState } from 'react';
import { useSearchParams } from 'react-router';
import { onPage } from '../../frame/events';
import { useT } from '../../frame/i18n';
import { useShellContext } from '../../layout/context';
import { integrationsTexts } from '../../texts/integrations';
import { LoadingView, RefusedView } from '../../widgets/views';
import { integrationsApi } from './api';
import { ImApps } from './ImApps';
import { Members } from './Members';
import { Channel, Member, ownerIds, pickTab, readMembers, Tab } from './model';
import { Webhooks } from './Webhooks';
import './integrations.css';

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const readChannels = (d: Record<string, unknown>): Channel[] =>
  (Array.isArray(d.channels) ? (d.channels as Record<string, unknown>[]) : [])
    .filter((c) => c && typeof c === 'object' && str(c.id))
    .map((c) => ({
      id: str(c.id),
      name: str(c.name),
      provider: str(c.provider),
      enabled: c.enabled !== false,
      events: Array.isArray(c.events) ? c.events.filter((e): e is string => typeof e === 'string') : [],
      usedBy: Array.isArray(c.usedBy) ? c.usedBy.map((u) => (u && typeof u === 'object' ? str((u as Record<string, unknown>).name) : str(u))).filter(Boolean) : [],
      tail: str(c.webhookHint) || str(c.groupCode),
    }));

function NoAccess() {
  const t = useT(integrationsTexts);
  return <RefusedView title={t('refusedTitle')} body={t('noAccess')} />;
}

export function IntegrationsScreen() {
  const t = useT(integrationsTexts);
  const ctx = useShellContext();
  const personal = ctx.spaceKind === 'personal';
  const [params, setParams] = useSearchParams();
  const tab: Tab = pickTab(params.get('tab'), personal);
  const [state, setState] = useState<'loading' | 'denied' | 'ready'>('loading');
  const [error, setError] = useState<string | null>(null);
  const [partError, setPartError] = useState(false);
  const [channels, setChannels] = useState<Channel[]>([]);
  const [rules, setRules] = useState<Record<string, unknown>[]>([]);
  const [config, setConfig] = useState<{ configuration: Record<string, unknown>; members: Member[] } | null>(null);
  const [toasts, setToasts] = useState<{ id: number; text: string; tone: 'error' | 'success' }[]>([]);

  // at most two toasts, each for 6 seconds
  const say = useCallback((text: string, tone: 'error' | 'success' = 'error') => {
    const id = Date.now() + Math.random();
    setToasts((ts) => [...ts, { id, text, tone }].slice(-2));
    setTimeout(() => setToasts((ts) => ts.filter((x) => x.id !== id)), 6000);
  }, []);

  const loadLists = useCallback(async () => {
    if (personal) return;
    const [c, r] = await Promise.all([integrationsApi.channels(), integrationsApi.rules()]);
    setPartError(!c.ok || !r.ok);
    if (c.ok) setChannels(readChannels(c.data));
    if (r.ok && Array.isArray(r.data.rules)) setRules((r.data.rules as unknown[]).filter((x): x is Record<string, unknown> => !!x && typeof x === 'object'));
  }, [personal]);

  // the configuration with its members (managers only; others get none)
  const readConfig = useCallback((cfg: Awaited<ReturnType<typeof integrationsApi.config>>) => {
    const configuration = cfg.ok && cfg.data.configuration && typeof cfg.data.configuration === 'object' ? (cfg.data.configuration as Record<string, unknown>) : null;
    setConfig(cfg.ok && configuration ? { configuration, members: readMembers(cfg.data) } : null);
  }, []);
  const reloadConfig = useCallback(async () => readConfig(await integrationsApi.config()), [readConfig]);

  const load = useCallback(async () => {
    const [cfg] = await Promise.all([integrationsApi.config(), loadLists()]);
    readConfig(cfg);
    const refused = (!cfg.ok && (cfg.status === 401 || cfg.status === 403)) || (cfg.ok && cfg.data.readOnly === true);
    if (refused && !ctx.canManageTenant) return setState('denied');
    if (!cfg.ok && !refused) setError(t('loadFailed', { error: cfg.status === 0 ? t('network') : (cfg.error ?? String(cfg.status)) }));
    setState('ready');
  }, [loadLists, readConfig, t, ctx.canManageTenant]);

  // someone who may not open the screen is told so; nothing is read for them
  const mayOpen = ctx.canManageTeam || ctx.canManageTenant;
  useEffect(() => {
    if (!mayOpen) return;
    void load();
    return onPage('tidepost:integrations-changed', () => void loadLists());
  }, [load, loadLists, mayOpen]);

  const choose = (next: Tab) =>
    setParams(
      (p) => {
        const n = new URLSearchParams(p);
        n.set('tab', next);
        return n;
      },
      { replace: true },
    );

  if (!mayOpen || state === 'denied') return <NoAccess />;
  if (state === 'loading') return <LoadingView />;
  const account = ctx.accountOwner?.email ?? ctx.user.email ?? '';

  return (
    <div className="page integrations-page">
      <h1 className="page-title">{t('title')}</h1>
      {error && (
        <div className="banner banner-error" role="alert">
          <div className="banner-text">{error}</div>
        </div>
      )}
      {partError && <div className="banner banner-warning">{t('partFailed')}</div>}
      <div className="integrations-toasts" aria-live="polite">
        {toasts.map((x) => (
          <div key={x.id} className={x.tone === 'error' ? 'inline-error' : 'inline-success'}>
            {x.text}
          </div>
        ))}
      </div>
      <div className="integrations-tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === 'messaging'} className={`chip${tab === 'messaging' ? ' active' : ''}`} onClick={() => choose('messaging')}>
          {t('tabMessaging')}
        </button>
        {!personal && (
          <button type="button" role="tab" aria-selected={tab === 'webhooks'} className={`chip${tab === 'webhooks' ? ' active' : ''}`} onClick={() => choose('webhooks')}>
            {t('tabWebhooks')}
          </button>
        )}
      </div>
      {tab === 'messaging' ? (
        <div role="tabpanel">
          <p className="muted">{ctx.canManageTenant ? t('scopeAdmin', { account }) : t('scopeMember')}</p>
          {ctx.canManageTenant && <ImApps say={say} onChanged={reloadConfig} />}
          {config && (
            <Members configuration={config.configuration} members={config.members} owners={ownerIds(config.configuration, rules)} personal={personal} say={say} reload={reloadConfig} />
          )}
        </div>
      ) : (
        <div role="tabpanel">
          <Webhooks channels={channels} canManage={ctx.canManageTeam} say={say} reload={loadLists} />
        </div>
      )}
    </div>
  );
}
