// The plug-in editor: name, purpose and icon; sample mails picked from a
// search (their senders join the senders box); the senders box with the
// sender-domain rule; a trial count of the last 30 days; the AI helper that
// writes the purpose from one label's mail; saving (create, or redraft and
// then the name and texts).

import { X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useT } from '../../frame/i18n';
import { SpaceKind } from '../../frame/shell';
import { appsTexts } from '../../texts/apps';
import { Modal } from '../../widgets/modal';
import { showToast } from '../../widgets/toast';
import { Spinner } from '../../widgets/views';
import { appsApi } from './api';
import { AppIcon } from './Cards';
import {
  checkSenders,
  fieldsOf,
  MAX_TICKED,
  NAME_MAX,
  NAME_MIN,
  Picks,
  Plugin,
  PLUGIN_ICONS,
  PluginIcon,
  promptOf,
  PURPOSE_MAX,
  readPlugin,
  readSamples,
  addSender,
  Sample,
  stringsOf,
  tick,
  typedAddress,
  untick,
} from './model';
import { PromptHelper } from './PromptHelper';

export const SEARCH_DELAY_MS = 300;
const DEFAULT_DAYS = 30;

export function PluginEditor({
  plugin,
  kind,
  onClose,
  onSaved,
}: {
  /** The plug-in to edit; null for a new one. */
  plugin: Plugin | null;
  kind: SpaceKind;
  onClose: () => void;
  onSaved: (item: Plugin | null) => void;
}) {
  const t = useT(appsTexts);
  const isNew = plugin === null;
  const [current, setCurrent] = useState<Plugin | null>(plugin);
  const [name, setName] = useState(plugin?.name ?? '');
  const [purpose, setPurpose] = useState(plugin?.prompt ?? '');
  const [icon, setIcon] = useState<PluginIcon>(plugin?.icon ?? 'Tags');
  const [picks, setPicks] = useState<Picks>({ ticked: [], senders: stringsOf(plugin?.definition.senderAddresses).join('\n') });
  const [q, setQ] = useState('');
  const [results, setResults] = useState<Sample[] | null>(null);
  const [days, setDays] = useState(DEFAULT_DAYS);
  const [error, setError] = useState<string | null>(null);
  const [notes, setNotes] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [trial, setTrial] = useState<{ busy: boolean; count: number | null }>({ busy: false, count: null });
  const [loading, setLoading] = useState(!isNew);
  const picksRef = useRef(picks);
  picksRef.current = picks;

  // an existing plug-in: read it afresh (a background refinement may have changed it) with its picked samples
  useEffect(() => {
    if (!plugin) return;
    let live = true;
    void (async () => {
      const a = await appsApi.plugin(plugin.id);
      const item = a.ok ? readPlugin(a.data.item) : null;
      if (!live) return;
      const p = item ?? plugin;
      setCurrent(p);
      setName(p.name);
      setPurpose(p.prompt);
      setIcon(p.icon);
      const ids = stringsOf(p.definition.sampleEmailIds);
      let ticked: Sample[] = [];
      if (ids.length) {
        const s = await appsApi.samples('', ids);
        if (!live) return;
        if (s.ok) ticked = readSamples(s.data.picked).slice(0, MAX_TICKED);
      }
      setPicks({ ticked, senders: stringsOf(p.definition.senderAddresses).join('\n') });
      setLoading(false);
    })();
    return () => {
      live = false;
    };
  }, [plugin]);

  // the sample search, sent once typing has paused
  useEffect(() => {
    let live = true;
    const timer = setTimeout(async () => {
      const typed = typedAddress(q);
      if (typed) setPicks((p) => ({ ...p, senders: addSender(p.senders, typed) }));
      const a = await appsApi.samples(q.trim(), picksRef.current.ticked.map((s) => s.id));
      if (!live) return;
      if (a.ok) {
        setResults(readSamples(a.data.items));
        if (typeof a.data.days === 'number' && a.data.days > 0) setDays(a.data.days);
      } else setResults([]);
    }, SEARCH_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [q]);

  const toggle = (s: Sample) => {
    setPicks((p) => (p.ticked.some((x) => x.id === s.id) ? untick(p, s.id) : tick(p, s)));
    setTrial({ busy: false, count: null });
  };

  const check = checkSenders(picks.senders);
  const senderNotes = (): string[] => {
    const out: string[] = [];
    if (check.droppedPublic.length) out.push(t('droppedPublic'));
    if (check.invalid.length) out.push(t('invalidSenders', { list: check.invalid.join(t('listSep')) }));
    return out;
  };

  const tryOut = useCallback(async () => {
    if (!current) return;
    setTrial({ busy: true, count: null });
    const definition = {
      ...current.definition,
      ...(check.domains.length ? { domains: check.domains } : {}),
      doneLabel: '完成',
    };
    const a = await appsApi.preview(current.id, definition);
    if (!a.ok) {
      setTrial({ busy: false, count: null });
      setError(a.error ?? t('saveFailed'));
      return;
    }
    setTrial({ busy: false, count: typeof a.data.count === 'number' ? a.data.count : 0 });
  }, [current, check.domains, t]);

  const save = async () => {
    setError(null);
    const n = name.trim();
    const found = senderNotes();
    setNotes(found);
    if (isNew && [...n].length < NAME_MIN) {
      setError(t('nameShort'));
      return;
    }
    if (isNew && check.domains.length === 0) {
      setError(t('needSender'));
      return;
    }
    const prompt = promptOf(n, purpose);
    const emailIds = picks.ticked.map((s) => s.id);
    setBusy(true);
    try {
      if (!current) {
        const a = await appsApi.create({ prompt, name: n, description: '', icon, emailIds, senderAddresses: check.senders });
        if (!a.ok) {
          setError(a.error ?? t('saveFailed'));
          return;
        }
        if (stringsOf(a.data.droppedPublic).length && !found.length) showToast({ message: t('droppedPublic'), tone: 'warning' });
        // the background refinement runs for plug-ins of the personal space only
        showToast({ message: a.data.aiPending === true && kind === 'personal' ? t('savedAi') : t('saved'), tone: 'success' });
        onSaved(readPlugin(a.data.item));
        return;
      }
      let item: Plugin | null = current;
      if (emailIds.length || check.senders.length) {
        const r = await appsApi.redraft(current.id, { prompt: prompt || current.prompt, emailIds, senderAddresses: check.senders });
        if (!r.ok) {
          setError(r.error ?? t('saveFailed'));
          return;
        }
        item = readPlugin(r.data.item) ?? item;
      }
      const u = await appsApi.update(current.id, { name: n || current.name, description: current.description, icon, prompt: prompt || current.prompt });
      if (!u.ok) {
        setError(u.error ?? t('saveFailed'));
        return;
      }
      showToast({ message: t('saved'), tone: 'success' });
      onSaved(readPlugin(u.data.item) ?? item);
    } finally {
      setBusy(false);
    }
  };

  const fields = current ? fieldsOf(current.definition).map((f) => f.label || f.name) : [];
  const domainsNow = current ? stringsOf(current.definition.domains) : [];
  const ticked = new Set(picks.ticked.map((s) => s.id));
  // the ticked samples stay in view above the search results
  const shown = [...picks.ticked, ...(results ?? []).filter((s) => !ticked.has(s.id))];

  return (
    <Modal onClose={onClose} closable={!busy} labelledBy="plugin-editor-title" size="large">
      <div className="dialog-head">
        <h2 id="plugin-editor-title">{isNew ? t('newTitle') : t('editTitle')}</h2>
        <button type="button" className="icon-button" aria-label={t('close')} onClick={onClose} disabled={busy}>
          <X size={16} />
        </button>
      </div>
      <form
        className="dialog-body apps-editor"
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy) void save();
        }}
      >
        {loading ? (
          <Spinner />
        ) : (
          <>
            <div className="apps-editor-row">
              <label className="field grow">
                <span className="field-label">{t('name')}</span>
                <input name="name" value={name} maxLength={NAME_MAX} placeholder={t('namePlaceholder')} onChange={(e) => setName(e.target.value)} />
              </label>
            </div>
            <label className="field">
              <span className="field-label">{t('purpose')}</span>
              <textarea name="purpose" rows={2} value={purpose} maxLength={PURPOSE_MAX} placeholder={t('purposePlaceholder')} onChange={(e) => setPurpose(e.target.value)} />
            </label>
            <PromptHelper purpose={purpose} setPurpose={setPurpose} addSender={(a) => setPicks((p) => ({ ...p, senders: addSender(p.senders, a) }))} />
            <fieldset className="apps-icons">
              <legend className="field-label">{t('icon')}</legend>
              {PLUGIN_ICONS.map((i) => (
                <button
                  key={i}
                  type="button"
                  className={i === icon ? 'apps-icon-choice selected' : 'apps-icon-choice'}
                  aria-pressed={i === icon}
                  title={t(`icon.${i}`)}
                  aria-label={t(`icon.${i}`)}
                  onClick={() => setIcon(i)}
                >
                  <AppIcon name={i} size={18} />
                </button>
              ))}
            </fieldset>
            <div className="field">
              <span className="field-label">
                {t('samples')} <span className="muted">{picks.ticked.length >= MAX_TICKED ? t('sampleFull') : t('sampleCount', { count: picks.ticked.length })}</span>
              </span>
              <input name="sampleSearch" type="search" value={q} placeholder={t('sampleSearch')} onChange={(e) => setQ(e.target.value)} />
              <ul className="apps-samples" aria-label={t('samples')}>
                {results === null && shown.length === 0 ? (
                  <li className="muted">
                    <Spinner size={14} />
                  </li>
                ) : shown.length === 0 ? (
                  <li className="muted">{t('noSamples')}</li>
                ) : (
                  shown.map((s) => (
                    <li key={s.id}>
                      <label className={ticked.has(s.id) ? 'apps-sample ticked' : 'apps-sample'}>
                        <input type="checkbox" checked={ticked.has(s.id)} disabled={!ticked.has(s.id) && picks.ticked.length >= MAX_TICKED} onChange={() => toggle(s)} />
                        <span className="apps-sample-subject">{s.subject}</span>
                        <span className="apps-sample-sender muted">{s.senderName ? `${s.senderName} <${s.senderAddress}>` : s.senderAddress}</span>
                        {s.old && (
                          <span className="badge" title={t('oldHint', { days })}>
                            {t('old')}
                          </span>
                        )}
                      </label>
                    </li>
                  ))
                )}
              </ul>
            </div>
            <label className="field">
              <span className="field-label">{t('senders')}</span>
              <textarea
                name="senders"
                rows={3}
                value={picks.senders}
                onChange={(e) => {
                  const senders = e.target.value;
                  setPicks((p) => ({ ...p, senders }));
                  setTrial({ busy: false, count: null });
                }}
                onBlur={() => setNotes(senderNotes())}
              />
              <span className="field-hint">{t('sendersHint')}</span>
            </label>
            {notes.map((n) => (
              <p key={n} className="apps-warning" role="status">
                {n}
              </p>
            ))}
            {current && (
              <div className="apps-editor-facts muted">
                {domainsNow.length > 0 && <div>{t('domainsNow', { list: domainsNow.join(t('listSep')) })}</div>}
                {fields.length > 0 && <div>{t('fieldsNow', { list: fields.join(t('listSep')) })}</div>}
              </div>
            )}
            <div className="apps-trial">
              <button type="button" className="button" disabled={!current || trial.busy || busy} onClick={() => void tryOut()} title={current ? undefined : t('tryoutSaveFirst')}>
                {trial.busy && <Spinner size={14} />}
                {t('tryout')}
              </button>
              {!current && <span className="muted">{t('tryoutSaveFirst')}</span>}
              {trial.count !== null && <span className="apps-trial-result">{t('tryoutResult', { count: trial.count })}</span>}
            </div>
            {error && (
              <div className="banner banner-error" role="alert">
                {error}
              </div>
            )}
          </>
        )}
        <div className="dialog-actions">
          <button type="button" className="button" onClick={onClose} disabled={busy}>
            {t('cancel')}
          </button>
          <button type="submit" className="button primary" disabled={busy || loading}>
            {busy && <Spinner size={14} />}
            {busy ? t('saving') : t('save')}
          </button>
        </div>
      </form>
    </Modal>
  );
}
