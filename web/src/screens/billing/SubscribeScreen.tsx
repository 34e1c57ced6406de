// "/billing/subscribe": choose a pack, then pay on the provider's hosted page
// in the system browser while this page waits for the session's state.

import { useEffect, useRef, useState } from 'react';
import { Link } from 'react-router';
import { failureText, invoke } from '../../frame/bridge';
import { useLang, useT } from '../../frame/i18n';
import { textOr } from '../../frame/json';
import { billingTexts } from '../../texts/billing';
import { useAnalytics, useNav } from '../../widgets/nav';
import { ErrorBanner, Spinner } from '../../widgets/views';
import { billingApi } from './api';
import { formatMoney, formatTokens, resultState, sessionIdFrom } from './model';
import { useOverview } from './useOverview';
import { BillingRefused } from './Refused';
import './billing.css';

const POLL_MS = 3000;
const TERMS_URL = 'https://tidepost.app/terms';
const PRIVACY_URL = 'https://tidepost.app/privacy';

interface Checkout {
  url: string;
  sessionId: string | null;
  opened: boolean;
}

export function SubscribeScreen() {
  const t = useT(billingTexts);
  const { lang } = useLang();
  const nav = useNav();
  useAnalytics('billing_page_viewed', { source: 'subscribe', channel: 'stripe' });
  const { overview, loaded, failed, refused, reload } = useOverview();
  const [chosen, setChosen] = useState<string | null>(null);
  const [step, setStep] = useState<'choose' | 'pay'>('choose');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [openError, setOpenError] = useState<string | null>(null);
  // one checkout per pack, kept while the page lives: the same pack again reuses it
  const checkouts = useRef(new Map<string, Checkout>());
  const current = step === 'pay' && chosen ? checkouts.current.get(chosen) ?? null : null;

  const packs = overview.packs;
  useEffect(() => {
    if (!chosen && packs.length) setChosen((packs.find((p) => p.recommended) ?? packs[0]).priceId);
  }, [packs, chosen]);

  const open = async (c: Checkout) => {
    c.opened = true;
    setOpenError(null);
    try {
      await invoke('open_external', { url: c.url });
    } catch (e) {
      setOpenError(failureText(e));
    }
  };

  const proceed = async () => {
    if (!chosen || busy) return;
    setError(null);
    let c = checkouts.current.get(chosen);
    if (!c) {
      setBusy(true);
      const answer = await billingApi.checkout(chosen);
      setBusy(false);
      const url = answer.ok && typeof answer.data.clientSecret === 'string' ? answer.data.clientSecret : null;
      if (!url) {
        setError(answer.ok ? t('checkoutFailed') : textOr(answer.error, t('checkoutFailed')));
        return;
      }
      c = { url, sessionId: sessionIdFrom(url), opened: false };
      checkouts.current.set(chosen, c);
    }
    setStep('pay');
    if (!c.opened) void open(c);
  };

  // While paying: ask for the session's state every 3 s until it is known and not "open".
  const sessionId = current?.sessionId ?? null;
  useEffect(() => {
    if (!sessionId) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = async () => {
      const answer = await billingApi.result(sessionId);
      if (stopped) return;
      const state = resultState(answer);
      if (state && state !== 'open') {
        nav.push(`/billing/result?${new URLSearchParams({ session_id: sessionId })}`);
        return;
      }
      timer = setTimeout(ask, POLL_MS);
    };
    timer = setTimeout(ask, POLL_MS);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [sessionId, nav]);

  if (refused) return <BillingRefused />;
  return (
    <div className="page billing-page">
      <h1 className="page-title">{t('buy')}</h1>
      <ol className="billing-steps">
        <li className={step === 'choose' ? 'active' : ''}>1. {t('stepChoose')}</li>
        <li className={step === 'pay' ? 'active' : ''}>2. {t('stepPay')}</li>
      </ol>
      {failed && <ErrorBanner message={t('loadFailed')} onRetry={() => void reload()} />}
      {step === 'choose' ? (
        <div className={loaded ? 'billing-body' : 'billing-body dimmed'} aria-busy={!loaded}>
          <p className="muted">{t('packNote')}</p>
          {loaded && packs.length === 0 ? (
            <p>{t('noPacks')}</p>
          ) : (
            <div className="billing-packs" role="radiogroup" aria-label={t('stepChoose')}>
              {packs.map((p) => (
                <button
                  key={p.priceId}
                  type="button"
                  role="radio"
                  aria-checked={chosen === p.priceId}
                  className={chosen === p.priceId ? 'billing-pack chosen' : 'billing-pack'}
                  data-price={p.priceId}
                  onClick={() => setChosen(p.priceId)}
                >
                  <span className="billing-pack-name">
                    {lang === 'zh' ? p.nameZh : p.nameEn}
                    {p.recommended && <span className="badge">{t('recommended')}</span>}
                  </span>
                  <span className="billing-pack-tokens">{t('tokens', { tokens: formatTokens(p.tokens, lang) })}</span>
                  <span className="billing-pack-price">{formatMoney(p.unitAmount, p.currency, lang)}</span>
                  <span className="muted">{lang === 'zh' ? p.descriptionZh : p.descriptionEn}</span>
                </button>
              ))}
            </div>
          )}
          {error && (
            <div className="form-error" role="alert">
              {error}
            </div>
          )}
          <p className="billing-consent muted">
            {t('consent')}{' '}
            <a href={TERMS_URL} target="_blank" rel="noreferrer">
              {t('terms')}
            </a>{' '}
            {t('and')}{' '}
            <a href={PRIVACY_URL} target="_blank" rel="noreferrer">
              {t('privacy')}
            </a>
          </p>
          <div className="billing-actions">
            <Link className="button" to="/billing">
              {t('toBilling')}
            </Link>
            <button type="button" className="button primary" disabled={!chosen || busy || !loaded} onClick={() => void proceed()}>
              {busy && <Spinner size={14} />}
              {t('continue')}
            </button>
          </div>
        </div>
      ) : (
        <div className="billing-body">
          <div className="billing-card billing-paying">
            <p>{t('payOpened')}</p>
            <p className="muted">
              <Spinner size={14} /> {t('payWaiting')}
            </p>
            {openError && (
              <div className="form-error" role="alert">
                {t('openFailed')}
                {openError}
              </div>
            )}
            <div className="billing-actions">
              <button type="button" className="button" onClick={() => setStep('choose')}>
                {t('back')}
              </button>
              {current && (
                <button type="button" className="button primary" onClick={() => void open(current)}>
                  {t('reopen')}
                </button>
              )}
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
