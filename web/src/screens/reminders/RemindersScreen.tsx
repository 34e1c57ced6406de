// The reminders screen: when and how the user is reminded of due work and
// told of work assigned to them, once for the personal space and once for
// team work. Changes are saved one at a time and shown at once; a failed
// save puts the previous settings back.

import { useCallback, useEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { listen } from '../../frame/bridge';
import { onPage } from '../../frame/events';
import { useT } from '../../frame/i18n';
import { callJson, sendJson } from '../../frame/json';
import { useShellContext } from '../../layout/context';
import { remindersTexts } from '../../texts/reminders';
import { ErrorBanner, Spinner } from '../../widgets/views';
import { Channel, CHANNELS, DEFAULTS, hourLabel, IM, Note, noteOf, ownerText, readSettings, Scope, Settings, usable } from './model';
import './reminders.css';

const CHANGED = 'tidepost:notify-changed';
const HOURS = Array.from({ length: 24 }, (_, h) => h);

export function RemindersScreen() {
  const t = useT(remindersTexts);
  const ctx = useShellContext();
  const [scope, setScope] = useState<Scope>(ctx.spaceKind === 'personal' ? 'personal' : 'team');
  const [settings, setSettings] = useState<Settings>(DEFAULTS);
  const [loaded, setLoaded] = useState(false);
  const [readError, setReadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const readNo = useRef(0);

  const read = useCallback(
    async (which: Scope) => {
      const no = ++readNo.current;
      const answer = await callJson(() => fetch(`/api/me/work-notify?scope=${which}`, { cache: 'no-store' }));
      if (no !== readNo.current) return;
      if (answer.ok) {
        setSettings(readSettings(answer.data));
        setReadError(null);
        setLoaded(true);
      } else {
        setSettings(DEFAULTS);
        setReadError(answer.error ?? t('readFailed'));
        setLoaded(false);
      }
    },
    [t],
  );

  useEffect(() => {
    void read(scope);
    const again = () => void read(scope);
    const offPage = onPage(CHANGED, again);
    const offDesktop = listen(CHANGED, again);
    return () => {
      offPage();
      offDesktop();
    };
  }, [scope, read]);

  const switchScope = (next: Scope) => {
    if (next === scope) return;
    setSettings(DEFAULTS);
    setLoaded(false);
    setReadError(null);
    setSaveError(null);
    setScope(next);
  };

  const save = async (change: Partial<Pick<Settings, 'inApp' | 'notifyVia' | 'remindHour'>>) => {
    if (!loaded || savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    setSaveError(null);
    const before = settings;
    setSettings({ ...before, ...change });
    const answer = await callJson(() => sendJson(`/api/me/work-notify?scope=${scope}`, change, 'PATCH'));
    if (answer.ok) setSettings(readSettings(answer.data));
    else {
      setSettings(before);
      setSaveError(answer.error ?? t('saveFailed'));
    }
    savingRef.current = false;
    setSaving(false);
  };

  const disabled = !loaded || saving;
  const imName = (c: 'feishu' | 'dingtalk' | 'wecom') => t(c);
  const owner = ownerText(ctx.accountOwner);
  const noteText = (note: Note): string => {
    switch (note.key) {
      case 'autoTo':
        return t('autoTo', { e: imName(note.channel) });
      case 'sendTo':
        return t('sendTo', { e: (IM as string[]).includes(note.target) ? imName(note.target as 'feishu') : note.target });
      case 'unbound':
        return t(ctx.canManageTeam ? 'unboundManager' : 'unboundOther');
      case 'notJoined':
      case 'disabled':
        if (ctx.canManageTenant) return t(note.key === 'notJoined' ? 'notJoinedManager' : 'disabledManager', { e: imName(note.channel) });
        return t(note.key === 'notJoined' ? 'notJoinedOther' : 'disabledOther', {
          e: owner ?? t('yourAccount'),
          a: imName(note.channel),
        });
      default:
        return t(note.key);
    }
  };
  const channelName = (c: Channel) => (c === 'auto' ? t('auto') : c === 'cairn' ? 'Cairn' : t(c));

  return (
    <div className="page reminders-page">
      <header className="reminders-head">
        <h1 className="page-title">{t('title')}</h1>
        <div className="segmented" role="group">
          {(['personal', 'team'] as const).map((s) => (
            <button key={s} type="button" className={scope === s ? 'chip active' : 'chip'} aria-pressed={scope === s} onClick={() => switchScope(s)}>
              {t(s)}
            </button>
          ))}
        </div>
      </header>
      <p className="muted">{t(scope === 'team' ? 'hintTeam' : 'hintPersonal')}</p>
      {readError && <ErrorBanner message={readError} onRetry={() => void read(scope)} />}
      {saveError && (
        <div className="banner banner-error" role="alert">
          <span className="banner-text">{saveError}</span>
        </div>
      )}
      {!loaded && !readError && (
        <p className="muted reminders-loading">
          <Spinner size={14} /> {t('loading')}
        </p>
      )}

      <section className="reminders-section">
        <label className="field">
          <span className="field-label">{t('hour')}</span>
          <select
            aria-label={t('hour')}
            value={settings.remindHour}
            disabled={disabled}
            onChange={(e) => void save({ remindHour: Number(e.target.value) })}
          >
            {HOURS.map((h) => (
              <option key={h} value={h}>
                {hourLabel(h)}
              </option>
            ))}
          </select>
          <span className="muted small">{t('zoneNote', { e: settings.timeZone })}</span>
        </label>
      </section>

      <section className="reminders-section">
        <span className="field-label">{t('inApp')}</span>
        <label className="check-row">
          <input type="checkbox" checked={settings.inApp} disabled={disabled} onChange={(e) => void save({ inApp: e.target.checked })} />
          <span>{t(settings.inApp ? 'inAppOn' : 'inAppOff')}</span>
        </label>
      </section>

      <section className="reminders-section">
        <div className="reminders-channel-head">
          <span className="field-label">{t('channel')}</span>
          {ctx.canManageTeam && (
            <Link to="/integrations" className="small">
              {t('manage')}
            </Link>
          )}
        </div>
        <ul className="reminders-channels" role="radiogroup" aria-label={t('channel')}>
          {CHANNELS.map((c) => {
            const can = usable(settings, c);
            const chosen = settings.notifyVia === c;
            return (
              <li key={c}>
                <button
                  type="button"
                  role="radio"
                  aria-checked={chosen}
                  aria-disabled={!can || disabled}
                  data-channel={c}
                  className={`reminders-channel${chosen ? ' chosen' : ''}${can ? '' : ' unusable'}`}
                  onClick={() => {
                    if (!can || chosen) return;
                    void save({ notifyVia: c });
                  }}
                >
                  <span className="reminders-channel-name">{channelName(c)}</span>
                  <span className="reminders-channel-note muted small">{noteText(noteOf(settings, c))}</span>
                </button>
              </li>
            );
          })}
          {(['lark', 'slack'] as const).map((c) => (
            <li key={c}>
              <button type="button" role="radio" aria-checked={false} disabled className="reminders-channel unusable" data-channel={c}>
                <span className="reminders-channel-name">{t(c)}</span>
                <span className="reminders-channel-note muted small">{t('soon')}</span>
              </button>
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}
