// The mailboxes screen: the welcome banner after a company space was
// created, the full mailbox list and the saved attachment passwords.

import { X } from 'lucide-react';
import { useCallback, useMemo, useState } from 'react';
import { useT } from '../../frame/i18n';
import { useShellContext } from '../../layout/context';
import { mailboxesTexts } from '../../texts/mailboxes';
import { MailboxList as ListAnswer } from './api';
import { MailboxList } from './MailboxList';
import { SavedPasswords } from './SavedPasswords';
import './mailboxes.css';

export function MailboxesScreen() {
  const t = useT(mailboxesTexts);
  const ctx = useShellContext();
  const welcome = useMemo(() => new URLSearchParams(location.search).has('welcome'), []);
  const [showWelcome, setShowWelcome] = useState(welcome);
  const [pendingSignUp, setPendingSignUp] = useState<string | null>(null);
  const signUp = (ctx.user.email ?? '').trim().toLowerCase();

  const onList = useCallback(
    (l: ListAnswer) => {
      const hit = signUp ? l.mailboxes.find((m) => m.status === 'pending' && m.email.trim().toLowerCase() === signUp) : undefined;
      setPendingSignUp(hit ? hit.email : null);
    },
    [signUp],
  );

  return (
    <div className="page mailboxes-page">
      <h1 className="page-title">{t('title')}</h1>
      {showWelcome && (
        <div className="banner banner-info welcome-banner">
          <div className="banner-text">
            <strong>{t('welcomeTitle')}</strong>
            <div>{pendingSignUp ? t('welcomePending', { email: pendingSignUp }) : t('welcomeNext')}</div>
          </div>
          <button type="button" className="icon-button" aria-label={t('close')} onClick={() => setShowWelcome(false)}>
            <X size={16} />
          </button>
        </div>
      )}
      <MailboxList onList={onList} />
      <SavedPasswords />
    </div>
  );
}
