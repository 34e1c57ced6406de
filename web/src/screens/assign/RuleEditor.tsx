// The editor of one assignment rule: its name, which mail (labels and the
// team's plug-ins), who gets it and the external webhooks it also pushes to.

import { useState } from 'react';
import { Link } from 'react-router';
import { useT } from '../../frame/i18n';
import { roleKey, roleTexts } from '../../texts/roles';
import { assignTexts } from '../../texts/assign';
import { Modal } from '../../widgets/modal';
import { assignApi } from './api';
import { Draft, draftProblem, isDirty, Rule, RuleList, readRuleList, searchMembers } from './model';

// The server's refusal of an assignee who is not a working member of the team.
const NOT_A_MEMBER = '负责人必须是在职成员';

export function RuleEditor({
  list,
  rule,
  initial,
  suggested,
  onClose,
  onSaved,
}: {
  list: RuleList;
  rule: Rule | null;
  initial: Draft;
  suggested: boolean;
  onClose: () => void;
  onSaved: (r: Rule) => void;
}) {
  const t = useT(assignTexts);
  const tr = useT(roleTexts);
  const [draft, setDraft] = useState<Draft>(initial);
  const [search, setSearch] = useState('');
  const [saving, setSaving] = useState(false);
  const [problem, setProblem] = useState<{ where: 'name' | 'kinds' | 'owner' | 'form'; text: string } | null>(null);
  const set = (p: Partial<Draft>) => {
    setDraft((d) => ({ ...d, ...p }));
    setProblem(null);
  };
  const flip = (xs: string[], x: string) => (xs.includes(x) ? xs.filter((y) => y !== x) : [...xs, x]);
  const found = searchMembers(list.members, search);
  const hooks = list.webhookOptions.filter((w) => w.enabled || draft.webhookChannelIds.includes(w.id));
  const dirty = !rule || isDirty(draft, { ...rule });

  const save = async () => {
    const p = draftProblem(draft);
    if (p) {
      setProblem({ where: p === 'nameRequired' ? 'name' : p === 'kindRequired' ? 'kinds' : 'owner', text: t(p) });
      return;
    }
    setSaving(true);
    const body = { ...draft, name: draft.name.trim() };
    const a = rule ? await assignApi.change(rule.id, body) : await assignApi.create({ ...body, enabled: true });
    setSaving(false);
    if (!a.ok) {
      const text = a.status === 0 ? t('network') : (a.error ?? t('saveFailed'));
      setProblem({ where: a.error === NOT_A_MEMBER ? 'owner' : 'form', text });
      return;
    }
    const saved = readRuleList({ rules: [a.data.rule ?? a.data] }).rules[0];
    onSaved(saved?.id ? saved : { ...(rule ?? { id: '', enabled: true, priority: 0 }), ...body } as Rule);
  };

  const note = (where: string) => problem?.where === where && <div className="inline-error" role="alert">{problem.text}</div>;

  return (
    <Modal onClose={onClose} labelledBy="assign-editor-title" size="large">
      <div className="dialog-head">
        <h2 id="assign-editor-title">{rule ? t('editTitle') : t('newTitle')}</h2>
      </div>
      <div className="dialog-body form-stack assign-editor">
        {suggested && <div className="banner banner-info">{t('suggested')}</div>}
        <label className="field">
          <span className="field-label">{t('name')}</span>
          <input value={draft.name} onChange={(e) => set({ name: e.target.value })} />
        </label>
        {note('name')}
        <fieldset className="assign-section">
          <legend>{t('sectionKinds')}</legend>
          {list.labels.length === 0 && (
            <p className="muted">
              {t('noLabels')} <Link to="/onboarding/labels">{t('generateLabels')}</Link>
            </p>
          )}
          <div className="assign-picks">
            {list.labels.map((l) => (
              <label key={l.key} className="check-row">
                <input type="checkbox" checked={draft.labelKeys.includes(l.key)} onChange={() => set({ labelKeys: flip(draft.labelKeys, l.key) })} />
                {l.name}
              </label>
            ))}
            {list.apps.map((a) => (
              <label key={a.appId} className="check-row">
                <input type="checkbox" checked={draft.appIds.includes(a.appId)} onChange={() => set({ appIds: flip(draft.appIds, a.appId) })} />
                {a.appName} <span className="chip">{t('pluginTag')}</span>
              </label>
            ))}
          </div>
          <Link to="/email-labels">{t('manageLabels')}</Link>
          {note('kinds')}
        </fieldset>
        <fieldset className="assign-section">
          <legend>{t('sectionOwner')}</legend>
          <input type="search" placeholder={t('memberSearch')} aria-label={t('memberSearch')} value={search} onChange={(e) => setSearch(e.target.value)} />
          {found.total === 0 && <p className="muted">{t('noMembers')}</p>}
          <div className="assign-picks" role="radiogroup">
            {found.shown.map((m) => (
              <label key={m.id} className="check-row">
                <input type="radio" name="assignee" checked={draft.assigneeProfileId === m.id} onChange={() => set({ assigneeProfileId: m.id })} />
                {m.name || m.email} <span className="muted">{m.email} · {roleKey(m.role) ? tr(roleKey(m.role)!) : m.role}</span>
              </label>
            ))}
          </div>
          {found.total > found.shown.length && <p className="muted">{t('memberMore', { shown: found.shown.length, total: found.total })}</p>}
          {note('owner')}
        </fieldset>
        <fieldset className="assign-section">
          <legend>{t('sectionWebhooks')}</legend>
          {hooks.length === 0 && <p className="muted">{t('noWebhooks')}</p>}
          <div className="assign-picks">
            {hooks.map((w) => (
              <label key={w.id} className="check-row">
                <input type="checkbox" checked={draft.webhookChannelIds.includes(w.id)} onChange={() => set({ webhookChannelIds: flip(draft.webhookChannelIds, w.id) })} />
                {w.name}
              </label>
            ))}
          </div>
          <Link to="/integrations?tab=webhooks">{t('addWebhook')}</Link>
        </fieldset>
        {note('form')}
      </div>
      <div className="dialog-actions">
        <button type="button" className="button" onClick={onClose}>
          {t('close')}
        </button>
        <button type="button" className="button primary" disabled={saving || !dirty} onClick={() => void save()}>
          {saving ? t('saving') : rule ? t('save') : t('saveAndEnable')}
        </button>
      </div>
    </Modal>
  );
}
