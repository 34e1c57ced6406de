// The invoice and tax details, edited in a dialog with a searchable country list.

import { X } from 'lucide-react';
import { FormEvent, useState } from 'react';
import { useLang, useT } from '../../frame/i18n';
import { textOr } from '../../frame/json';
import { billingTexts } from '../../texts/billing';
import { frameTexts } from '../../texts/frame';
import { Modal } from '../../widgets/modal';
import { Spinner } from '../../widgets/views';
import { billingApi } from './api';
import { countryName, searchCountries } from './countries';
import { Profile, readOverview } from './model';

const FIELDS = ['legalName', 'addressLine1', 'addressLine2', 'city', 'state', 'postalCode', 'billingEmail'] as const;

const BLANK: Profile = {
  legalName: '',
  countryCode: '',
  addressLine1: '',
  addressLine2: '',
  city: '',
  state: '',
  postalCode: '',
  billingEmail: '',
};

export function DetailsDialog({ profile, onClose, onSaved }: { profile: Profile | null; onClose: () => void; onSaved: (p: Profile) => void }) {
  const t = useT(billingTexts);
  const tf = useT(frameTexts);
  const { lang } = useLang();
  const [form, setForm] = useState<Profile>(profile ?? BLANK);
  const [search, setSearch] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const countries = searchCountries(search);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    if (!form.countryCode || !form.billingEmail.trim()) {
      setError(t('required'));
      return;
    }
    setBusy(true);
    setError(null);
    const body: Record<string, string> = {};
    for (const [k, v] of Object.entries(form)) body[k] = v.trim();
    const answer = await billingApi.saveProfile(body);
    setBusy(false);
    if (!answer.ok) {
      setError(textOr(answer.error, t('saveFailed')));
      return;
    }
    onSaved(readOverview({ profile: answer.data.profile ?? body }).profile ?? form);
  };

  return (
    <Modal onClose={onClose} labelledBy="billing-details-title" closable={!busy}>
      <form onSubmit={submit}>
        <div className="dialog-head">
          <h2 id="billing-details-title">{t('detailsEdit')}</h2>
          <button type="button" className="icon-button" aria-label={tf('close')} onClick={onClose} disabled={busy}>
            <X size={16} />
          </button>
        </div>
        <div className="dialog-body form-stack">
          <div className="field">
            <span className="field-label" id="billing-country-label">
              {t('country')} *
            </span>
            <input
              type="search"
              value={search}
              placeholder={form.countryCode ? countryName(form.countryCode, lang) : t('countrySearch')}
              aria-label={t('countrySearch')}
              onChange={(e) => setSearch(e.target.value)}
            />
            <ul className="billing-countries" role="listbox" aria-labelledby="billing-country-label">
              {countries.length === 0 && <li className="muted">{t('countryNone')}</li>}
              {countries.map(([code, zh, en]) => (
                <li key={code}>
                  <button
                    type="button"
                    role="option"
                    aria-selected={form.countryCode === code}
                    className={form.countryCode === code ? 'chip active' : 'chip'}
                    onClick={() => setForm((f) => ({ ...f, countryCode: code }))}
                  >
                    {lang === 'zh' ? zh : en}
                  </button>
                </li>
              ))}
            </ul>
          </div>
          {FIELDS.map((name) => (
            <label className="field" key={name}>
              <span className="field-label">
                {t(name)}
                {name === 'billingEmail' ? ' *' : ''}
              </span>
              <input
                name={name}
                type={name === 'billingEmail' ? 'email' : 'text'}
                value={form[name]}
                maxLength={200}
                onChange={(e) => setForm((f) => ({ ...f, [name]: e.target.value }))}
              />
            </label>
          ))}
          {error && (
            <div className="form-error" role="alert">
              {error}
            </div>
          )}
        </div>
        <div className="dialog-actions">
          <button type="button" className="button" onClick={onClose} disabled={busy}>
            {t('cancel')}
          </button>
          <button type="submit" className="button primary" disabled={busy}>
            {busy && <Spinner size={14} />}
            {t('save')}
          </button>
        </div>
      </form>
    </Modal>
  );
}
