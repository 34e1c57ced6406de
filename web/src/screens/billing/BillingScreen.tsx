// "/billing": the token balance with its notices, the free plan, the
// purchases and the invoice details of the organisation.

import { useMemo, useState } from 'react';
import { Link } from 'react-router';
import { useLang, useT } from '../../frame/i18n';
import { billingTexts } from '../../texts/billing';
import { useAnalytics } from '../../widgets/nav';
import { showToast } from '../../widgets/toast';
import { ErrorBanner } from '../../widgets/views';
import { countryName } from './countries';
import { DetailsDialog } from './DetailsDialog';
import { BillingRefused } from './Refused';
import {
  expiringGrant,
  formatDate,
  formatMoney,
  formatTokens,
  Overview,
  otherGrants,
  percent,
  purchaseRows,
  PurchaseState,
  Row,
} from './model';
import { useOverview } from './useOverview';
import './billing.css';

const STATE_KEY: Record<PurchaseState, 'stateActive' | 'stateUsed' | 'stateExpired' | 'stateRefunded' | 'stateFailed'> = {
  active: 'stateActive',
  used: 'stateUsed',
  expired: 'stateExpired',
  refunded: 'stateRefunded',
  failed: 'stateFailed',
};

function Notices({ overview, now }: { overview: Overview; now: number }) {
  const t = useT(billingTexts);
  const { lang } = useLang();
  const expiring = expiringGrant(overview.balance.periods, now);
  const others = otherGrants(overview.balance.periods).filter((p) => p !== expiring);
  const legacy = overview.legacySubscription;
  return (
    <>
      {expiring && (
        <div className="banner banner-warning">
          {t('expiring', { tokens: formatTokens(expiring.remaining, lang), date: formatDate(expiring.periodEnd, lang) })}
        </div>
      )}
      {others.map((p, i) => (
        <div className="banner banner-info" key={i}>
          {t('otherGrant', { tokens: formatTokens(p.remaining, lang), date: formatDate(p.periodEnd, lang) })}
        </div>
      ))}
      {legacy && (
        <div className="banner banner-info">
          {t(legacy.cancelAtPeriodEnd ? 'legacyEnding' : 'legacyRenewing', {
            name: lang === 'zh' ? legacy.nameZh : legacy.nameEn,
            date: formatDate(legacy.currentPeriodEnd, lang),
          })}
        </div>
      )}
    </>
  );
}

function PurchaseRow({ row }: { row: Row }) {
  const t = useT(billingTexts);
  const { lang } = useLang();
  if (row.kind === 'free') {
    const p = row.period;
    return (
      <tr>
        <td>{formatDate(p.periodStart, lang)}</td>
        <td>{t('freeGrant')}</td>
        <td>—</td>
        <td>
          {formatTokens(p.remaining, lang)} / {formatTokens(p.granted, lang)} ({percent(p.remaining, p.granted)}%)
        </td>
        <td>{formatDate(p.periodEnd, lang)}</td>
        <td>
          <span className="billing-state active">{t('stateActive')}</span>
        </td>
        <td />
      </tr>
    );
  }
  const o = row.order;
  return (
    <tr data-order={o.id}>
      <td>{formatDate(o.createdAt, lang)}</td>
      <td>{lang === 'zh' ? o.nameZh : o.nameEn}</td>
      <td>{formatMoney(o.amount, o.currency, lang)}</td>
      <td>
        {formatTokens(o.remaining, lang)} / {formatTokens(o.tokens, lang)} ({percent(o.remaining, o.tokens)}%)
      </td>
      <td>{formatDate(o.periodEnd, lang)}</td>
      <td>
        <span className={`billing-state ${row.state}`}>{t(STATE_KEY[row.state])}</span>
        {o.amountRefunded > 0 && <div className="billing-note">{t('refunded', { amount: formatMoney(o.amountRefunded, o.currency, lang) })}</div>}
        {o.tokensRevoked > 0 && <div className="billing-note">{t('revoked', { tokens: formatTokens(o.tokensRevoked, lang) })}</div>}
      </td>
      <td className="billing-links">
        {o.hostedInvoiceUrl && (
          <a href={o.hostedInvoiceUrl} target="_blank" rel="noreferrer">
            {t('invoice')}
          </a>
        )}
        {o.invoicePdfUrl && (
          <a href={o.invoicePdfUrl} target="_blank" rel="noreferrer">
            {t('invoicePdf')}
          </a>
        )}
      </td>
    </tr>
  );
}

export function BillingScreen() {
  const t = useT(billingTexts);
  const { lang } = useLang();
  useAnalytics('billing_page_viewed', { source: 'home' });
  const { overview, setOverview, loaded, failed, refused, reload } = useOverview();
  const [editing, setEditing] = useState(false);
  const now = useMemo(() => Date.now(), [overview]); // eslint-disable-line react-hooks/exhaustive-deps
  if (refused) return <BillingRefused />;
  const { balance, freePlan, profile } = overview;
  const rows = purchaseRows(overview, now);
  const freeListed = balance.periods.some((p) => p.source === 'free');

  return (
    <div className="page billing-page">
      <h1 className="page-title">{t('title')}</h1>
      {failed && <ErrorBanner message={t('loadFailed')} onRetry={() => void reload()} />}
      <div className={loaded ? 'billing-body' : 'billing-body dimmed'} aria-busy={!loaded}>
        <section className="billing-card billing-balance">
          <div className="billing-balance-main">
            <div className="muted">{t('remaining')}</div>
            <div className="billing-balance-figure" data-testid="billing-remaining">
              {formatTokens(balance.remaining, lang)}
            </div>
            <div className="muted">{t('used', { tokens: formatTokens(balance.used, lang) })}</div>
            {loaded && !balance.available && <div className="inline-error">{t('exhausted')}</div>}
          </div>
          <Link className="button primary" to="/billing/subscribe">
            {t('buy')}
          </Link>
        </section>
        <Notices overview={overview} now={now} />
        {loaded && !freeListed && (
          <p className="billing-free">
            {freePlan && freePlan.monthlyTokens > 0 ? (
              <>
                {t('freePlan', { tokens: formatTokens(freePlan.monthlyTokens, lang) })}
                {' · '}
                {freePlan.nextGrantAt ? t('nextGrant', { date: formatDate(freePlan.nextGrantAt, lang) }) : t('nextGrantSoon')}
              </>
            ) : (
              t('freePlanOff')
            )}
          </p>
        )}
        <section className="billing-card">
          <h2>{t('purchases')}</h2>
          {rows.length === 0 ? (
            <p className="muted">{t('noPurchases')}</p>
          ) : (
            <div className="billing-table-wrap">
              <table className="billing-table">
                <thead>
                  <tr>
                    <th>{t('colTime')}</th>
                    <th>{t('colItem')}</th>
                    <th>{t('colAmount')}</th>
                    <th>{t('colRemaining')}</th>
                    <th>{t('colExpiry')}</th>
                    <th>{t('colState')}</th>
                    <th>{t('colInvoice')}</th>
                  </tr>
                </thead>
                <tbody>
                  {rows.map((row, i) => (
                    <PurchaseRow key={row.kind === 'free' ? `free-${i}` : row.order.id} row={row} />
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </section>
        <section className="billing-card billing-details">
          <div className="billing-details-head">
            <h2>{t('details')}</h2>
            <button type="button" className="button" onClick={() => setEditing(true)} disabled={!loaded}>
              {t('detailsEdit')}
            </button>
          </div>
          {profile && (profile.legalName || profile.billingEmail) ? (
            <dl className="billing-profile">
              <dt>{t('legalName')}</dt>
              <dd>{profile.legalName || '—'}</dd>
              <dt>{t('country')}</dt>
              <dd>{profile.countryCode ? countryName(profile.countryCode, lang) : '—'}</dd>
              <dt>{t('addressLine1')}</dt>
              <dd>{[profile.addressLine1, profile.addressLine2, profile.city, profile.state, profile.postalCode].filter(Boolean).join(', ') || '—'}</dd>
              <dt>{t('billingEmail')}</dt>
              <dd>{profile.billingEmail || '—'}</dd>
            </dl>
          ) : (
            <p className="muted">{t('detailsEmpty')}</p>
          )}
        </section>
      </div>
      {editing && (
        <DetailsDialog
          profile={profile}
          onClose={() => setEditing(false)}
          onSaved={(p) => {
            setEditing(false);
            setOverview((o) => ({ ...o, profile: p }));
            showToast({ message: t('saved'), tone: 'success' });
          }}
        />
      )}
    </div>
  );
}
