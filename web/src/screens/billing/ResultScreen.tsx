// "/billing/result?session_id=…": the outcome of one checkout, asked again
// every 3 s while the tokens are still on their way.

import { useEffect, useState } from 'react';
import { Link, useSearchParams } from 'react-router';
import { useLang, useT } from '../../frame/i18n';
import { billingTexts } from '../../texts/billing';
import { useAnalytics } from '../../widgets/nav';
import { Spinner } from '../../widgets/views';
import { billingApi } from './api';
import { formatDate, formatTokens, keepsPolling, ResultState, resultState } from './model';
import { BillingRefused } from './Refused';
import './billing.css';

const POLL_MS = 3000;

const TITLE: Record<Exclude<ResultState, 'loading'>, 'resultProcessing' | 'resultFulfilled' | 'resultOpen' | 'resultExpired' | 'resultFailed' | 'resultMissing'> = {
  processing: 'resultProcessing',
  fulfilled: 'resultFulfilled',
  open: 'resultOpen',
  expired: 'resultExpired',
  failed: 'resultFailed',
  missing: 'resultMissing',
};

export function ResultScreen() {
  const t = useT(billingTexts);
  const { lang } = useLang();
  useAnalytics('billing_page_viewed', { source: 'result' });
  const [params] = useSearchParams();
  const sessionId = (params.get('session_id') ?? '').trim();
  const [state, setState] = useState<ResultState>(sessionId ? 'loading' : 'missing');
  const [grant, setGrant] = useState<{ tokens: number; periodEnd: string | null } | null>(null);
  const [refused, setRefused] = useState(false);

  useEffect(() => {
    if (!sessionId) {
      setState('missing');
      return;
    }
    setState('loading');
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = async () => {
      const answer = await billingApi.result(sessionId);
      if (stopped) return;
      if (!answer.ok && answer.status === 403) {
        setRefused(true);
        return;
      }
      const next = resultState(answer);
      if (next) setState(next);
      if (next === 'fulfilled' && answer.ok) {
        const d = answer.data;
        setGrant({ tokens: typeof d.tokensGranted === 'number' ? d.tokensGranted : 0, periodEnd: typeof d.periodEnd === 'string' ? d.periodEnd : null });
      }
      if (keepsPolling(next)) timer = setTimeout(ask, POLL_MS);
    };
    void ask();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [sessionId]);

  if (refused) return <BillingRefused />;
  return (
    <div className="page billing-page">
      <div className={`billing-card billing-result ${state}`} role="status">
        {state === 'loading' ? (
          <p>
            <Spinner size={14} /> {t('resultLoading')}
          </p>
        ) : (
          <>
            <h1 className="page-title">{t(TITLE[state])}</h1>
            {state === 'processing' && (
              <p className="muted">
                <Spinner size={14} /> {t('resultProcessingNote')}
              </p>
            )}
            {state === 'fulfilled' && grant && (
              <p>{t('resultGranted', { tokens: formatTokens(grant.tokens, lang), date: formatDate(grant.periodEnd, lang) })}</p>
            )}
            <div className="billing-actions">
              {state === 'fulfilled' || state === 'processing' ? (
                <Link className="button primary" to="/billing">
                  {t('viewBilling')}
                </Link>
              ) : (
                <>
                  <Link className="button" to="/billing">
                    {t('toBilling')}
                  </Link>
                  <Link className="button primary" to="/billing/subscribe">
                    {t('again')}
                  </Link>
                </>
              )}
            </div>
          </>
        )}
      </div>
    </div>
  );
}
