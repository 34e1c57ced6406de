// The finance assistant's inbox pieces: the money badge in rows and the
// card in the reader, drawn only for e-mails that carry money events.

import { fill } from '../../../frame/i18n';
import { inboxAppsTexts } from '../../../texts/inboxApps';
import { financeBadge } from './finance';
import type { InboxApp, PieceProps } from './slots';

function Badge({ item, host }: PieceProps) {
  const b = financeBadge(item.finance, host.lang);
  return b ? (
    <span className="app-finance-badge" title={b.title}>
      {b.text}
    </span>
  ) : null;
}

function Card({ item, host }: PieceProps) {
  const t = inboxAppsTexts[host.lang];
  return (
    <section className="app-finance-card" aria-label={t['finance.card']}>
      <div className="eyebrow">{t['finance.card']}</div>
      <p className="muted small">{fill(t['finance.cardLine'], { n: item.finance.length })}</p>
    </section>
  );
}

const carries = (i: PieceProps['item']) => i.finance.length > 0;

export const financeApp: InboxApp = {
  manifest: { id: 'finance', api: [] },
  slots: {
    rowBadges: [{ order: 10, when: carries, afterDisable: 'show', Piece: Badge }],
    detailCards: [{ order: 10, when: carries, afterDisable: 'show', Piece: Card }],
  },
};
