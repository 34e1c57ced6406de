// Desktop events relayed to the screens as page events, and the cache groups
// that window focus refreshes.

import type { PageCache } from '../cache/pageCache';
import { listen } from './bridge';
import { emitPage } from './events';

export function installRelays(cache: PageCache): void {
  listen('tidepost:changed', (payload) => {
    const p = (payload ?? {}) as { works?: boolean; inbox?: boolean; notifications?: boolean };
    if (p.works) {
      cache.refreshGroup('works');
      emitPage('tidepost:works-changed');
    }
    if (p.inbox) {
      cache.refreshGroup('inbox');
      emitPage('tidepost:inbox-changed');
    }
    if (p.notifications) emitPage('tidepost:notifications-changed');
  });
  listen('tidepost:notification-open', (payload) => emitPage('tidepost:notification-open', payload));
  window.addEventListener('focus', () => {
    for (const g of ['billing', 'teams', 'rules', 'spaceExtras'] as const) cache.refreshGroup(g);
  });
}
