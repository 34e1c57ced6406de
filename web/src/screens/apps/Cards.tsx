// The cards of the apps screen: one built-in app with its switch, and one
// plug-in with its switch, tags and actions. A plug-in's name, description
// and texts may come from another organisation: they are shown as text only.

import {
  BellRing,
  CircleDollarSign,
  FileCheck2,
  Inbox,
  LucideIcon,
  MailCheck,
  Plane,
  ReceiptText,
  Sparkles,
  Tags,
  Workflow,
} from 'lucide-react';
import { Link } from 'react-router';
import { CatalogueApp } from '../../apps/catalogue';
import { T, useLang } from '../../frame/i18n';
import { appsTexts } from '../../texts/apps';
import { featureTags, mayDelete, Plugin } from './model';

type AppsT = T<Extract<keyof typeof appsTexts.zh, string>>;

export const ICONS: Record<string, LucideIcon> = {
  BellRing,
  CircleDollarSign,
  FileCheck2,
  Inbox,
  MailCheck,
  Plane,
  ReceiptText,
  Sparkles,
  Tags,
  Workflow,
};

export function AppIcon({ name, size = 22 }: { name: string; size?: number }) {
  // The name may come from another organisation: only the table's own keys count.
  const Icon = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : Tags;
  return (
    <span className="apps-icon" aria-hidden="true">
      <Icon size={size} />
    </span>
  );
}

export function Switch({ on, label, disabled, onChange }: { on: boolean; label: string; disabled?: boolean; onChange: (next: boolean) => void }) {
  return (
    <button type="button" role="switch" aria-checked={on} aria-label={label} className="switch" disabled={disabled} onClick={() => onChange(!on)}>
      <span className="switch-knob" />
    </button>
  );
}

export function BuiltinCard({
  app,
  on,
  highlighted,
  hint,
  needsOff,
  busy,
  onSwitch,
  t,
}: {
  app: CatalogueApp;
  on: boolean;
  highlighted: boolean;
  /** Why the switch cannot be used (no right, store not migrated), or null. */
  hint: string | null;
  /** The app it needs that is off, by name, or null. */
  needsOff: string | null;
  busy: boolean;
  onSwitch: (next: boolean) => void;
  t: AppsT;
}) {
  const { lang } = useLang();
  const name = app.name[lang];
  const coming = app.status === 'coming';
  return (
    <article className={highlighted ? 'apps-card highlighted' : 'apps-card'} data-app={app.id} aria-label={name}>
      <div className="apps-card-head">
        <AppIcon name={app.icon} />
        <div className="apps-card-title">
          <h3>{name}</h3>
          <span className={on ? 'badge badge-on' : 'badge'}>{coming ? t('coming') : on ? t('on') : t('off')}</span>
        </div>
        {!coming && <Switch on={on} label={t('switchLabel', { name })} disabled={!!hint || busy} onChange={onSwitch} />}
      </div>
      <p className="apps-card-text">{app.description[lang]}</p>
      <div className="apps-card-block">
        <div className="apps-card-label">{t('features')}</div>
        <ul className="apps-features">
          {app.features.map((f, i) => (
            <li key={i}>{f[lang]}</li>
          ))}
        </ul>
      </div>
      <p className="apps-card-text muted">
        {t('suitable')}{app.suitable[lang]}
      </p>
      {hint && <p className="apps-hint">{hint}</p>}
      {on && needsOff && <p className="apps-warning">{t('needsOff', { name: needsOff })}</p>}
      {on && app.entry && (
        <Link className="button small" to={app.entry}>
          {t('open')}
        </Link>
      )}
    </article>
  );
}

export function PluginCard({
  plugin,
  highlighted,
  canAct,
  busy,
  onSwitch,
  onEdit,
  onPublish,
  onTakeDown,
  onDelete,
  onFollow,
  t,
}: {
  plugin: Plugin;
  highlighted: boolean;
  canAct: boolean;
  busy: boolean;
  onSwitch: (next: boolean) => void;
  onEdit: () => void;
  onPublish: () => void;
  onTakeDown: () => void;
  onDelete: () => void;
  onFollow: () => void;
  t: AppsT;
}) {
  const tags = featureTags(plugin);
  const status = ['public', 'tenant', 'taken_down'].includes(plugin.status) ? (`status.${plugin.status}` as 'status.public') : null;
  return (
    <article className={highlighted ? 'apps-card plugin highlighted' : 'apps-card plugin'} data-app={`us:${plugin.id}`} data-plugin={plugin.id}>
      <div className="apps-card-head">
        <AppIcon name={plugin.icon} />
        <div className="apps-card-title">
          <h3 className="plugin-name">{plugin.name}</h3>
          <span className="badge">{t(`origin.${plugin.origin}`)}</span>
          {status && <span className="badge">{t(status)}</span>}
          {plugin.hasUpdate && <span className="badge badge-new">{t('hasUpdate')}</span>}
        </div>
        <Switch on={plugin.enabled} label={t('switchLabel', { name: plugin.name })} disabled={!canAct || busy} onChange={onSwitch} />
      </div>
      {plugin.unreadable && (
        <p className="apps-card-text plugin-unreadable" role="note">
          {t('unreadable')}
        </p>
      )}
      {plugin.description && <p className="apps-card-text plugin-description">{plugin.description}</p>}
      {tags.length > 0 && (
        <ul className="apps-tags">
          {tags.map((tag) => (
            <li key={tag} className="chip">
              {t(`tag.${tag}`)}
            </li>
          ))}
        </ul>
      )}
      <div className="apps-card-actions">
        {plugin.hasUpdate && canAct && (
          <button type="button" className="button small primary" disabled={busy} onClick={onFollow}>
            {t('follow')}
          </button>
        )}
        {plugin.canEdit && (
          <>
            <button type="button" className="button small" disabled={busy} onClick={onEdit}>
              {t('edit')}
            </button>
            <button type="button" className="button small" disabled={busy} onClick={onPublish}>
              {t('publish')}
            </button>
            {plugin.status === 'public' && (
              <button type="button" className="button small" disabled={busy} onClick={onTakeDown}>
                {t('takeDown')}
              </button>
            )}
            {mayDelete(plugin) && (
              <button type="button" className="button small danger" disabled={busy} onClick={onDelete}>
                {t('delete')}
              </button>
            )}
          </>
        )}
      </div>
    </article>
  );
}
