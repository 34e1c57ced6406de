// What the billing pages show to someone who may not use them (the local
// API refused the overview or a checkout's state with 403): billing belongs
// to the owner of the active space's account, with the way back.

import { Link } from 'react-router';
import { useT } from '../../frame/i18n';
import { billingTexts } from '../../texts/billing';

export function BillingRefused() {
  const t = useT(billingTexts);
  return (
    <div className="page billing-page">
      <div className="billing-card billing-result billing-refused" role="status">
        <h1 className="page-title">{t('refusedTitle')}</h1>
        <p className="muted">{t('refusedBody')}</p>
        <div className="billing-actions">
          <Link className="button primary" to="/inbox">
            {t('refusedBack')}
          </Link>
        </div>
      </div>
    </div>
  );
}
