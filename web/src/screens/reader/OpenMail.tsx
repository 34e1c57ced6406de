// Route "open/mail/:reference": resolves a link to one mail (an e-mail or a
// mail workflow run) to the e-mail to show and opens the inbox on it. When
// the local API had to enter another space to reach it, the page is loaded
// afresh there, so that everything on it belongs to that space.

import { useEffect } from 'react';
import { useLocation, useNavigate, useParams } from 'react-router';
import { useT } from '../../frame/i18n';
import { readerTexts } from '../../texts/reader';
import { LoadingView } from '../../widgets/views';
import { requestJson } from './answer';

/** Where the resolved e-mail opens. */
export function inboxTarget(emailId: string, compose: string | null = null): string {
  const open = compose === 'reply' || compose === 'replyAll' || compose === 'forward' ? '&compose=' + compose : '';
  return '/inbox?focus=' + encodeURIComponent(emailId) + '&workspace=resolved' + open;
}

export function OpenMailRoute() {
  const { reference = '' } = useParams();
  const navigate = useNavigate();
  const compose = new URLSearchParams(useLocation().search).get('compose');
  const t = useT(readerTexts);
  useEffect(() => {
    const ctl = new AbortController();
    void (async () => {
      const a = await requestJson(() => fetch('/api/open/mail/' + encodeURIComponent(reference), { signal: ctl.signal }), t, '');
      if (ctl.signal.aborted) return;
      const emailId = a.ok && typeof a.body.emailId === 'string' && a.body.emailId ? a.body.emailId : null;
      if (!emailId) return void navigate('/inbox', { replace: true });
      if (a.ok && a.body.switched === true) window.location.replace(inboxTarget(emailId, compose));
      else navigate(inboxTarget(emailId, compose), { replace: true });
    })();
    return () => ctl.abort();
  }, [reference]); // eslint-disable-line react-hooks/exhaustive-deps
  return <LoadingView />;
}
