// The local API requests of the tidy-up screen.

import { callJson as run, sendJson } from '../../frame/json';
import { estimateQuery, Options, remoteQuery } from './model';

const get = (path: string) => run(() => fetch(path));
const post = (path: string, body?: unknown) => run(() => sendJson(path, body ?? {}, 'POST'));

export const tidyApi = {
  current: () => get('/api/mail-tidy/current'),
  mailboxes: () => get('/api/mailboxes'),
  estimate: (o: Options) => get(`/api/mail-tidy/estimate?${estimateQuery(o)}`),
  remoteCount: (o: Options) => get(`/api/mail-tidy/remote-count?${remoteQuery(o)}`),
  start: (o: Options, confirmCost: boolean) =>
    post('/api/mail-tidy', {
      steps: o.steps,
      days: o.days,
      mailboxIds: o.mailboxIds,
      untaggedOnly: o.untaggedOnly,
      confirm: true,
      ...(confirmCost ? { confirmCost: true } : {}),
    }),
  action: (name: 'pause' | 'resume' | 'cancel' | 'retry-failed') => run(() => fetch(`/api/mail-tidy/${name}`, { method: 'POST' })),
};
