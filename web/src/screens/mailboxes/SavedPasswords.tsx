// The saved attachment passwords of the space on the full mailboxes screen:
// which sender domain each one opens, for which mailbox and file names, how
// often it was used and who saved it. Its file-name keyword can be changed
// and it can be deleted, both by its saver or a team manager.

import { KeyRound } from 'lucide-react';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useLang, useT } from '../../frame/i18n';
import { LANG_INFO } from '../../frame/lang';
import { mailboxesTexts } from '../../texts/mailboxes';
import { showToast } from '../../widgets/toast';
import { ConfirmDialog, ErrorBanner, Spinner } from '../../widgets/views';
import { KEYWORD_MAX } from '../attachments/model';
import { creatorOf, passwordsApi, readPasswords, SavedPassword, scopeOf } from './passwords';

type MT = ReturnType<typeof useT<typeof mailboxesTexts.zh>>;

export function SavedPasswords() {
  const t = useT(mailboxesTexts);
  const { lang } = useLang();
  const [list, setList] = useState<SavedPassword[] | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<SavedPassword | null>(null);
  const [deleteBusy, setDeleteBusy] = useState(false);

  const load = useCallback(async () => {
    const r = await passwordsApi.list();
    if (!r.ok) return setFailed(r.error ?? t('pw.loadFailed'));
    setFailed(null);
    setList(readPasswords(r.data));
  }, [t]);
  useEffect(() => void load(), [load]);

  const fmt = useMemo(
    () => new Intl.DateTimeFormat(LANG_INFO[lang].locale, { year: 'numeric', month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' }),
    [lang],
  );
  const when = (iso: string | null) => {
    const d = iso ? new Date(iso) : null;
    return d && !Number.isNaN(d.getTime()) ? fmt.format(d) : (iso ?? '');
  };

  const remove = async () => {
    if (!deleting) return;
    setDeleteBusy(true);
    const r = await passwordsApi.remove(deleting.id);
    setDeleteBusy(false);
    setDeleting(null);
    if (!r.ok || r.data.success !== true) return void showToast({ tone: 'error', message: (!r.ok && r.error) || t('pw.deleteFailed') });
    void load();
  };

  return (
    <section className="saved-passwords" aria-labelledby="saved-passwords-title">
      <h2 id="saved-passwords-title">
        <KeyRound size={16} aria-hidden /> {t('pw.title')}
      </h2>
      <p className="muted">{t('pw.intro')}</p>
      {failed && !list ? (
        <ErrorBanner message={t('pw.loadFailed')} onRetry={() => void load()} />
      ) : !list ? (
        <div className="loading-line muted">
          <Spinner size={14} />
        </div>
      ) : list.length === 0 ? (
        <p className="muted saved-passwords-empty">{t('pw.empty')}</p>
      ) : (
        <ul className="saved-password-list">
          {list.map((p) => (
            <Entry key={p.id} p={p} t={t} when={when} onChanged={() => void load()} onDelete={() => setDeleting(p)} />
          ))}
        </ul>
      )}
      <ConfirmDialog
        open={deleting !== null}
        title={t('pw.deleteTitle')}
        description={<p>{t('pw.deleteBody', { e: deleting?.senderDomain ?? '' })}</p>}
        confirmLabel={t('pw.delete')}
        danger
        loading={deleteBusy}
        onConfirm={() => void remove()}
        onCancel={() => !deleteBusy && setDeleting(null)}
      />
    </section>
  );
}

function Entry({ p, t, when, onChanged, onDelete }: { p: SavedPassword; t: MT; when: (iso: string | null) => string; onChanged: () => void; onDelete: () => void }) {
  const [editing, setEditing] = useState(false);
  const [keyword, setKeyword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    setBusy(true);
    const r = await passwordsApi.keyword(p.id, keyword);
    setBusy(false);
    if (!r.ok || r.data.success !== true) return setError((!r.ok && r.error) || t('pw.editFailed'));
    setEditing(false);
    onChanged();
  };
  return (
    <li className="saved-password" data-password={p.id}>
      <div className="saved-password-head">
        <strong>{t('pw.from', { e: p.senderDomain })}</strong>
        {p.filenameKeyword && <span className="saved-password-keyword">{t('pw.keyword', { e: p.filenameKeyword })}</span>}
      </div>
      <div className="muted saved-password-facts">
        <span>{t('pw.scope', { e: scopeOf(p, t) })}</span>
        <span>{t('pw.used', { e: p.hitCount })}</span>
        <span>{t('pw.lastUsed', { e: p.lastUsedAt ? when(p.lastUsedAt) : t('pw.never') })}</span>
        <span>{t('pw.savedBy', { e: creatorOf(p, t), a: when(p.createdAt) })}</span>
      </div>
      {editing ? (
        <form
          className="saved-password-edit"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <input
            type="text"
            aria-label={t('pw.edit')}
            placeholder={t('pw.editHint')}
            maxLength={KEYWORD_MAX}
            value={keyword}
            disabled={busy}
            autoFocus
            onChange={(e) => setKeyword(e.target.value.slice(0, KEYWORD_MAX))}
          />
          <button type="submit" className="button small primary" disabled={busy}>
            {busy && <Spinner size={12} />}
            {t('pw.save')}
          </button>
          <button type="button" className="button small" disabled={busy} onClick={() => setEditing(false)}>
            {t('pw.cancel')}
          </button>
          {error && (
            <p className="form-error" role="alert">
              {error}
            </p>
          )}
        </form>
      ) : (
        // changing and deleting take the same right, which the list reports per entry
        p.canDelete && (
          <div className="saved-password-actions">
            <button
              type="button"
              className="button small"
              onClick={() => {
                setKeyword(p.filenameKeyword ?? '');
                setError(null);
                setEditing(true);
              }}
            >
              {t('pw.edit')}
            </button>
            <button type="button" className="button small danger" onClick={onDelete}>
              {t('pw.delete')}
            </button>
          </div>
        )
      )}
    </li>
  );
}
