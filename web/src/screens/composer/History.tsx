// The sent-messages history under the e-mail: who sent what to whom and how
// it went, with "Resend" on a failed entry.

import { useEffect, useState } from 'react';
import { useLang, useT } from '../../frame/i18n';
import { composerTexts } from '../../texts/composer';
import { dateTimeText } from '../inbox/rows';
import { requestJson } from '../reader/answer';
import { personText } from '../reader/header';
import { readHistory, SentEntry } from './history';
import { CT, noteOf } from './model';

export function useHistory(emailId: string, round: number, t: CT): SentEntry[] {
  const [list, setList] = useState<{ id: string; entries: SentEntry[] } | null>(null);
  useEffect(() => {
    const ctl = new AbortController();
    void (async () => {
      const a = await requestJson(() => fetch(`/api/emails/${encodeURIComponent(emailId)}/reply`, { signal: ctl.signal, cache: 'no-store' }), t, '');
      if (ctl.signal.aborted) return;
      setList({ id: emailId, entries: a.ok ? readHistory(a.body) : [] });
    })();
    return () => ctl.abort();
  }, [emailId, round]); // eslint-disable-line react-hooks/exhaustive-deps
  return list && list.id === emailId ? list.entries : [];
}

export function SentHistory({ emailId, round, canForward, onResend }: { emailId: string; round: number; canForward: boolean; onResend(e: SentEntry): void }) {
  const t = useT(composerTexts) as CT;
  const { lang } = useLang();
  const entries = useHistory(emailId, round, t);
  if (!entries.length) return null;
  const people = (l: { name: string; address: string }[]) => l.map((p) => personText(p.name || null, p.address)).join(t('listSeparator'));
  return (
    <section className="composer-history" aria-label={t('history.title', { e: entries.length })}>
      <h3>{t('history.title', { e: entries.length })}</h3>
      <ul>
        {entries.map((e) => (
          <li key={e.id} className={`history-entry history-${e.status}`}>
            <div className="history-line">
              <strong>{e.sender ? e.sender.name || e.sender.email : t('history.removed')}</strong>
              <span className={`history-state history-state-${e.status}`}>
                {e.status === 'sent' ? t('history.sent') : e.status === 'failed' ? t('history.failed') : t('history.sending')}
              </span>
              <span className="muted">{dateTimeText(e.at, lang)}</span>
            </div>
            <div className="muted">
              {e.mode === 'forward' ? t('history.forwardedTo') : t('to')}: {people(e.to)}
              {e.cc.length > 0 && ` · ${t('cc')}: ${people(e.cc)}`}
              {e.bcc.length > 0 && ` · ${t('bcc')}: ${people(e.bcc)}`}
            </div>
            {e.mode === 'forward' ? (
              <p className="history-text">{noteOf(e.text) || t('history.noNote')}</p>
            ) : (
              <p className="history-text">{e.text}</p>
            )}
            {e.attachments.length > 0 && <p className="muted">{t('history.attached', { e: e.attachments.map((a) => a.filename).join(t('listSeparator')) })}</p>}
            {e.signature && <p className="muted history-signature">{t('history.signature', { e: e.signature })}</p>}
            {e.status === 'failed' && (e.mode !== 'forward' || canForward) && (
              <div className="history-resend">
                <span className="muted">{t('history.resendHint')}</span>
                <button type="button" className="button small" onClick={() => onResend(e)}>
                  {t('history.resend')}
                </button>
              </div>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
