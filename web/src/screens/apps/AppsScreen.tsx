// "/apps": the app centre of the space. Account administrators switch the
// built-in apps on and off; members list, create, edit, switch, publish,
// take down, delete and follow plug-ins. The "app" query scrolls to and
// highlights one card.

import { Plus } from 'lucide-react';
import { ReactNode, useCallback, useEffect, useRef, useState } from 'react';
import { useSearchParams } from 'react-router';
import { CatalogueApp } from '../../apps/catalogue';
import { onPage } from '../../frame/events';
import { useLang, useT } from '../../frame/i18n';
import { useShellContext } from '../../layout/context';
import { appsTexts } from '../../texts/apps';
import { useNav } from '../../widgets/nav';
import { showToast } from '../../widgets/toast';
import { ConfirmDialog, ErrorBanner, LoadingView } from '../../widgets/views';
import { appsApi } from './api';
import { BuiltinCard, PluginCard } from './Cards';
import {
  backfillKey,
  builtinsOf,
  categoriesOf,
  CategoryKey,
  dependants,
  isOn,
  missingNeed,
  Plugin,
  readBackfill,
  readPlugin,
  readPlugins,
  readSwitches,
  showsPlugins,
  Switches,
  withSwitch,
} from './model';
import { PluginEditor } from './PluginEditor';
import { PublishDialog } from './PublishDialog';
import './apps.css';

/** How long the notice of a switched-on app stays before the shell is read again. */
export const ENABLED_NOTICE_MS = 4_000;

interface Question {
  title: string;
  body: ReactNode;
  label: string;
  danger?: boolean;
  resolve: (ok: boolean) => void;
}

export function AppsScreen() {
  const t = useT(appsTexts);
  const { lang } = useLang();
  const ctx = useShellContext();
  const nav = useNav();
  const [params] = useSearchParams();
  const wanted = params.get('app');
  const kind = ctx.spaceKind;

  const [switches, setSwitches] = useState<Switches | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [plugins, setPlugins] = useState<Plugin[] | null>(null);
  const [category, setCategory] = useState<CategoryKey>('all');
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const [editing, setEditing] = useState<{ plugin: Plugin | null } | null>(null);
  const [publishing, setPublishing] = useState<Plugin | null>(null);
  const [question, setQuestion] = useState<Question | null>(null);
  const scrolled = useRef<string | null>(null);

  const ask = useCallback((q: Omit<Question, 'resolve'>) => new Promise<boolean>((resolve) => setQuestion({ ...q, resolve })), []);
  const answer = (ok: boolean) => {
    question?.resolve(ok);
    setQuestion(null);
  };
  const mark = (id: string, on: boolean) =>
    setBusy((b) => {
      const n = new Set(b);
      if (on) n.add(id);
      else n.delete(id);
      return n;
    });

  const loadSwitches = useCallback(async () => {
    const a = await appsApi.switches();
    if (!a.ok) {
      setLoadError(a.error ?? t('loadFailed'));
      return;
    }
    if (typeof a.data.error === 'string' && a.data.error) {
      setLoadError(a.data.error);
      return;
    }
    setLoadError(null);
    setSwitches(readSwitches(a.data));
  }, [t]);

  // a failure leaves the plug-in section empty
  const loadPlugins = useCallback(async () => {
    const a = await appsApi.plugins();
    setPlugins(a.ok ? readPlugins(a.data) : []);
  }, []);

  useEffect(() => {
    void loadSwitches();
  }, [loadSwitches]);

  // again whenever the kind of space changes
  useEffect(() => {
    void loadPlugins();
  }, [loadPlugins, kind]);

  useEffect(
    () =>
      onPage('tidepost:apps-changed', () => {
        void loadSwitches();
        void loadPlugins();
      }),
    [loadSwitches, loadPlugins],
  );

  // the "app" query: scroll its card into view once it is there
  useEffect(() => {
    if (!wanted || scrolled.current === wanted || plugins === null) return;
    const el = document.querySelector(`[data-app="${CSS.escape(wanted)}"]`);
    if (!el) return;
    scrolled.current = wanted;
    el.scrollIntoView({ block: 'center' });
  }, [wanted, plugins, switches, category]);

  const builtins = builtinsOf(kind);
  const pluginSection = (plugins?.length ?? 0) > 0 || ctx.canActInSpace;
  const categories = categoriesOf(kind, pluginSection);
  const shownCategory = categories.includes(category) ? category : 'all';
  const shownBuiltins = builtins.filter((a) => shownCategory === 'all' || a.category === shownCategory);

  const switchHint = !ctx.canManageTenant ? t('adminOnly') : switches?.migrationRequired ? t('migrationHint') : null;

  const flipBuiltin = async (app: CatalogueApp, next: boolean) => {
    // the hint says why; nothing is sent
    if (!switches || switchHint || app.status === 'coming') return;
    const name = app.name[lang];
    if (!next) {
      const others = dependants(app.id, kind).filter((d) => isOn(d.id, switches));
      const ok = await ask({
        title: t('disableTitle', { name }),
        label: t('disable'),
        danger: true,
        body: (
          <>
            <p className="apps-note">{app.disableNote[lang] || t('disableDefault', { name })}</p>
            {others.length > 0 && (
              <>
                <p className="apps-note">{t('disableAlso')}</p>
                <ul className="apps-note-list">
                  {others.map((d) => (
                    <li key={d.id}>
                      <strong>{d.name[lang]}</strong>：{d.disableNote[lang]}
                    </li>
                  ))}
                </ul>
              </>
            )}
          </>
        ),
      });
      if (!ok) return;
    }
    const before = isOn(app.id, switches);
    setSwitches((s) => (s ? withSwitch(s, app.id, next) : s));
    mark(app.id, true);
    const a = await appsApi.setSwitch(app.id, next);
    mark(app.id, false);
    if (!a.ok) {
      setSwitches((s) => (s ? withSwitch(s, app.id, before) : s));
      showToast({ message: a.error ?? t('switchFailed'), tone: 'error' });
      return;
    }
    if (next) {
      showToast({ message: t('enabledFor', { name }), tone: 'success', duration: ENABLED_NOTICE_MS });
      setTimeout(() => nav.refresh(), ENABLED_NOTICE_MS);
    } else nav.refresh();
  };

  const replacePlugin = (item: Plugin | null) => {
    if (item) setPlugins((ps) => (ps ?? []).map((p) => (p.id === item.id ? item : p)));
  };

  const flipPlugin = async (p: Plugin, next: boolean) => {
    setPlugins((ps) => (ps ?? []).map((x) => (x.id === p.id ? { ...x, enabled: next } : x)));
    mark(p.id, true);
    const a = await appsApi.enable(p.id, next);
    mark(p.id, false);
    if (!a.ok) {
      setPlugins((ps) => (ps ?? []).map((x) => (x.id === p.id ? { ...x, enabled: p.enabled } : x)));
      showToast({ message: a.error ?? t('saveFailed'), tone: 'error' });
      return;
    }
    replacePlugin(readPlugin(a.data.item));
    const b = readBackfill(a.data.backfill);
    if (next && b) showToast({ message: t(backfillKey(b), { days: b.days, count: b.matched + b.older, decided: b.decided }), tone: 'success' });
    else if (!next) showToast({ message: t('disabled'), tone: 'info' });
    void loadPlugins();
  };

  /** Runs one plug-in action; on success shows `done` and reads the list again. */
  const act = async (p: Plugin, run: () => ReturnType<typeof appsApi.follow>, done: string) => {
    mark(p.id, true);
    const a = await run();
    mark(p.id, false);
    if (!a.ok) {
      showToast({ message: a.error ?? t('saveFailed'), tone: 'error' });
      return;
    }
    replacePlugin(readPlugin(a.data.item));
    showToast({ message: done, tone: 'success' });
    void loadPlugins();
  };

  const takeDown = async (p: Plugin) => {
    if (await ask({ title: `${t('takeDown')}「${p.name}」`, body: <p className="apps-note">{t('takeDownText')}</p>, label: t('takeDown'), danger: true }))
      await act(p, () => appsApi.takeDown(p.id), t('takenDown'));
  };

  const remove = async (p: Plugin) => {
    if (!(await ask({ title: `${t('delete')}「${p.name}」`, body: <p className="apps-note">{t('deleteText')}</p>, label: t('delete'), danger: true }))) return;
    mark(p.id, true);
    const a = await appsApi.remove(p.id);
    mark(p.id, false);
    if (!a.ok) {
      showToast({ message: a.error ?? t('saveFailed'), tone: 'error' });
      return;
    }
    setPlugins((ps) => (ps ?? []).filter((x) => x.id !== p.id));
    showToast({ message: t('deleted'), tone: 'success' });
    void loadPlugins();
  };

  if (!switches && !loadError && plugins === null) return <LoadingView />;

  return (
    <div className="page apps-page">
      <div className="apps-head">
        <div>
          <h1 className="page-title">{t('title')}</h1>
          <p className="muted apps-subtitle">{t('subtitle')}</p>
        </div>
      </div>
      {switches?.migrationRequired && <div className="banner banner-warning">{t('migrationNotice')}</div>}
      <div className="apps-layout">
        <nav className="apps-categories scroll-strip" aria-label={t('categories')}>
          {categories.map((c) => (
            <button key={c} type="button" className={c === shownCategory ? 'chip active' : 'chip'} aria-pressed={c === shownCategory} onClick={() => setCategory(c)}>
              {t(`cat.${c}`)}
            </button>
          ))}
        </nav>
        <div className="apps-main">
          {showsPlugins(shownCategory) && pluginSection && (
            <section className="apps-section apps-plugins" aria-label={t('plugins')}>
              <div className="apps-section-head">
                <h2>{t('plugins')}</h2>
                {ctx.canActInSpace && (
                  <button type="button" className="button primary small" onClick={() => setEditing({ plugin: null })}>
                    <Plus size={14} /> {t('create')}
                  </button>
                )}
              </div>
              {plugins !== null && plugins.length === 0 && <p className="muted">{t('none')}</p>}
              <div className="apps-grid">
                {(plugins ?? []).map((p) => (
                  <PluginCard
                    key={p.id}
                    plugin={p}
                    highlighted={wanted === `us:${p.id}`}
                    canAct={ctx.canActInSpace}
                    busy={busy.has(p.id)}
                    onSwitch={(next) => void flipPlugin(p, next)}
                    onEdit={() => setEditing({ plugin: p })}
                    onPublish={() => setPublishing(p)}
                    onTakeDown={() => void takeDown(p)}
                    onDelete={() => void remove(p)}
                    onFollow={() => void act(p, () => appsApi.follow(p.id), t('followed'))}
                    t={t}
                  />
                ))}
              </div>
            </section>
          )}
          {shownBuiltins.length > 0 && (
            <section className="apps-section apps-builtins" aria-label={t('builtins')}>
              <div className="apps-section-head">
                <h2>{t('builtins')}</h2>
              </div>
              {loadError && <ErrorBanner message={loadError} onRetry={() => void loadSwitches()} />}
              <div className="apps-grid">
                {shownBuiltins.map((app) => {
                  const need = switches ? missingNeed(app, switches) : null;
                  return (
                    <BuiltinCard
                      key={app.id}
                      app={app}
                      on={switches ? isOn(app.id, switches) : false}
                      highlighted={wanted === app.id}
                      hint={switchHint}
                      needsOff={need ? need.name[lang] : null}
                      busy={busy.has(app.id) || !switches}
                      onSwitch={(next) => void flipBuiltin(app, next)}
                      t={t}
                    />
                  );
                })}
              </div>
            </section>
          )}
        </div>
      </div>
      {editing && (
        <PluginEditor
          plugin={editing.plugin}
          kind={kind}
          onClose={() => setEditing(null)}
          onSaved={(item) => {
            setEditing(null);
            if (item) setPlugins((ps) => [item, ...(ps ?? []).filter((p) => p.id !== item.id)]);
            void loadPlugins();
          }}
        />
      )}
      {publishing && (
        <PublishDialog
          plugin={publishing}
          onClose={() => setPublishing(null)}
          onPublished={(item, again) => {
            setPublishing(null);
            replacePlugin(readPlugin(item));
            showToast({ message: again ? t('republished') : t('published'), tone: 'success' });
            void loadPlugins();
          }}
        />
      )}
      <ConfirmDialog
        open={!!question}
        title={question?.title ?? ''}
        description={question?.body}
        confirmLabel={question?.label}
        danger={question?.danger}
        onConfirm={() => answer(true)}
        onCancel={() => answer(false)}
      />
    </div>
  );
}
