// The webhooks tab: the team's push channels in the providers' order, adding
// one (platform first), editing its name and uses (a new address or secret
// needs delete and add), switching, testing and
// deleting. Addresses and secrets are only ever sent; the list shows the
// address tail the server gives.

import { useState } from 'react';
import { useJoin, useT } from '../../frame/i18n';
import { integrationsTexts } from '../../texts/integrations';
import { confirm } from '../../widgets/confirm';
import { integrationsApi } from './api';
import { useOnce } from './once';
import { Channel, CHANNEL_EVENTS, CHANNEL_PROVIDERS, channelEditBody, channelEditProblem, editedEvents, newChannelBody, newChannelProblem, sortChannels } from './model';

const EVENTS = CHANNEL_EVENTS;

export function Webhooks({ channels, canManage, say, reload }: { channels: Channel[]; canManage: boolean; say: (text: string, tone?: 'error' | 'success') => void; reload: () => Promise<void> }) {
  const t = useT(integrationsTexts);
  const join = useJoin();
  const [adding, setAdding] = useState<{ provider: string; name: string; events: string[]; address: string; secret: string } | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const { once, busy } = useOnce();
  const [testNote, setTestNote] = useState<{ id: string; text: string } | null>(null);
  const [editing, setEditing] = useState<{ id: string; provider: string; name: string; events: string[]; problem: string | null } | null>(null);

  const flip = (xs: string[], x: string) => (xs.includes(x) ? xs.filter((y) => y !== x) : [...xs, x]);
  const add = () =>
    once('add', async () => {
      if (!adding) return;
      const pr = newChannelProblem(channels.length, adding);
      if (pr) return setProblem(t(pr));
      const a = await integrationsApi.addChannel(newChannelBody(adding));
      if (!a.ok) return setProblem(a.status === 0 ? t('network') : (a.error ?? t('addFailed')));
      setAdding(null);
      setProblem(null);
      await reload();
    });
  const test = (c: Channel) =>
    once(`test:${c.id}`, async () => {
      const a = await integrationsApi.testChannel(c.id);
      if (!a.ok) return say(a.status === 0 ? t('network') : (a.error ?? t('testFailed')));
      const msg = typeof a.data.message === 'string' ? a.data.message : '';
      setTestNote({ id: c.id, text: `${msg} ${c.provider === 'generic' ? t('checkSystem') : t('checkGroup')}`.trim() });
      setTimeout(() => setTestNote((n) => (n?.id === c.id ? null : n)), 8000);
    });
  const saveEdit = () =>
    once(`edit:${editing?.id}`, async () => {
      if (!editing) return;
      const pr = channelEditProblem(editing);
      if (pr) return setEditing({ ...editing, problem: t(pr) });
      const a = await integrationsApi.changeChannel(channelEditBody(editing));
      if (!a.ok) return setEditing({ ...editing, problem: a.status === 0 ? t('network') : (a.error ?? t('saveFailed')) });
      setEditing(null);
      say(t('saved'), 'success');
      await reload();
    });
  const toggle = (c: Channel) =>
    once(`switch:${c.id}`, async () => {
      const a = await integrationsApi.changeChannel({ id: c.id, enabled: !c.enabled });
      if (!a.ok) say(a.status === 0 ? t('network') : (a.error ?? t('saveFailed')));
      await reload();
    });
  const remove = (c: Channel) =>
    once(`delete:${c.id}`, async () => {
      const message = c.usedBy.length ? `${t('deleteChannelConfirm')} ${t('usedBy', { names: join(c.usedBy) })}` : t('deleteChannelConfirm');
      if (!(await confirm({ message, subject: c.name, action: t('deleteChannel'), danger: true }))) return;
      const a = await integrationsApi.removeChannel(c.id);
      if (!a.ok) say(a.status === 0 ? t('network') : (a.error ?? t('deleteFailed')));
      await reload();
    });

  const sorted = sortChannels(channels);
  return (
    <div className="webhooks">
      {!canManage && <div className="banner banner-info">{t('readOnlyChannels')}</div>}
      {sorted.some((c) => c.provider === 'feishu' || c.provider === 'dingtalk') && <p className="muted">{t('keywordHint')}</p>}
      {sorted.length === 0 && <p className="muted">{t('noChannels')}</p>}
      <ul className="channel-list">
        {sorted.map((c) => (
          <li key={c.id} className="channel-row" data-channel={c.id}>
            <div className="channel-main">
              <strong>{c.name}</strong> <span className="chip">{t(c.provider as 'generic')}</span>
              <div className="muted">{c.tail} · {join(c.events.map((e) => t(e as 'announce')))}</div>
              {c.usedBy.length > 0 && <div className="muted">{t('usedBy', { names: join(c.usedBy) })}</div>}
              {testNote?.id === c.id && <div className="inline-success" role="status">{testNote.text}</div>}
              {editing?.id === c.id && (
                <div className="channel-form form-stack">
                  <label className="field">
                    <span className="field-label">{t('channelName')}</span>
                    <input maxLength={120} value={editing.name} onChange={(e) => setEditing({ ...editing, name: e.target.value })} />
                  </label>
                  {c.provider !== 'generic' && (
                    <fieldset>
                      <legend>{t('events')}</legend>
                      {EVENTS.map((e) => (
                        <label key={e} className="check-row">
                          <input type="checkbox" checked={editing.events.includes(e)} onChange={() => setEditing({ ...editing, events: flip(editing.events, e) })} />
                          {t(e)}
                        </label>
                      ))}
                    </fieldset>
                  )}
                  {editing.problem && <div className="inline-error" role="alert">{editing.problem}</div>}
                  <div className="dialog-actions">
                    <button type="button" className="button" onClick={() => setEditing(null)}>{t('cancel')}</button>
                    <button type="button" className="button primary" disabled={busy.has(`edit:${c.id}`)} onClick={() => void saveEdit()}>{t('save')}</button>
                  </div>
                </div>
              )}
            </div>
            {canManage && (
              <div className="channel-actions">
                <label className="check-row">
                  <input type="checkbox" role="switch" checked={c.enabled} aria-label={`${t('enabled')} ${c.name}`} onChange={() => void toggle(c)} />
                </label>
                <button type="button" className="button" disabled={busy.has(`test:${c.id}`)} onClick={() => void test(c)}>{t('testChannel')}</button>
                <button type="button" className="button" onClick={() => setEditing({ id: c.id, provider: c.provider, name: c.name, events: editedEvents(c), problem: null })}>{t('edit')}</button>
                <button type="button" className="button" onClick={() => void remove(c)}>{t('deleteChannel')}</button>
              </div>
            )}
          </li>
        ))}
      </ul>
      {canManage && !adding && (
        <button type="button" className="button primary" onClick={() => { setProblem(channels.length >= 10 ? t('full') : null); setAdding({ provider: '', name: '', events: [...EVENTS], address: '', secret: '' }); }}>
          {t('addChannel')}
        </button>
      )}
      {canManage && adding && (
        <div className="channel-form form-stack">
          <label className="field">
            <span className="field-label">{t('platform')}</span>
            <select value={adding.provider} onChange={(e) => setAdding({ ...adding, provider: e.target.value })}>
              <option value="" />
              {CHANNEL_PROVIDERS.map((p) => <option key={p} value={p}>{t(p)}</option>)}
            </select>
          </label>
          {adding.provider && (
            <>
              <label className="field">
                <span className="field-label">{t('channelName')}</span>
                <input maxLength={120} value={adding.name} onChange={(e) => setAdding({ ...adding, name: e.target.value })} />
              </label>
              <label className="field">
                <span className="field-label">{adding.provider === 'cairn' ? t('groupCode') : t('address')}</span>
                <input value={adding.address} autoComplete="off" onChange={(e) => setAdding({ ...adding, address: e.target.value })} />
              </label>
              {adding.provider !== 'cairn' && adding.provider !== 'wecom' && (
                <label className="field">
                  <span className="field-label">{t('secret')}</span>
                  <input type="password" autoComplete="off" value={adding.secret} onChange={(e) => setAdding({ ...adding, secret: e.target.value })} />
                </label>
              )}
              {adding.provider !== 'generic' && (
                <fieldset>
                  <legend>{t('events')}</legend>
                  {EVENTS.map((e) => (
                    <label key={e} className="check-row">
                      <input type="checkbox" checked={adding.events.includes(e)} onChange={() => setAdding({ ...adding, events: flip(adding.events, e) })} />
                      {t(e)}
                    </label>
                  ))}
                </fieldset>
              )}
            </>
          )}
          {problem && <div className="inline-error" role="alert">{problem}</div>}
          <div className="dialog-actions">
            <button type="button" className="button" onClick={() => { setAdding(null); setProblem(null); }}>{t('cancel')}</button>
            <button type="button" className="button primary" disabled={!adding.provider || busy.has('add')} onClick={() => void add()}>{t('add')}</button>
          </div>
        </div>
      )}
    </div>
  );
}
