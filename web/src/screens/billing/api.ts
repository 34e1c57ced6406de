// The local API requests of the billing screens.

import { callJson as run, sendJson } from '../../frame/json';

export const billingApi = {
  overview: (fresh: boolean) => run(() => fetch(fresh ? '/api/billing/overview?fresh=1' : '/api/billing/overview')),
  saveProfile: (profile: Record<string, string>) => run(() => sendJson('/api/billing/profile', profile, 'PATCH')),
  checkout: (priceId: string) => run(() => sendJson('/api/billing/checkout', { priceId })),
  result: (sessionId: string) =>
    run(() => fetch(`/api/billing/checkout-result?${new URLSearchParams({ session_id: sessionId })}`, { cache: 'no-store' })),
};
