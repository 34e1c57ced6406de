// The local API requests of the labels screen. Each answers either the JSON
// object of a successful answer or the failure text to show (the answer's
// "error", else the caller's fallback; a request that never got an answer
// gives the network text).

import { callJson as run, sendJson } from '../../frame/json';

const get = (path: string) => run(() => fetch(path));
const send = (path: string, body: unknown, method: string) => run(() => sendJson(path, body, method));

export const labelsApi = {
  catalogue: (fresh = false) => get(`/api/email-labels?manage=1${fresh ? '&fresh=1' : ''}`),
  stats: () => get('/api/email-labels/stats?scope=all'),
  workflows: () => get('/api/mail-workflows?view=labels'),
  emails: (key: string) => get(`/api/email-labels/emails?${new URLSearchParams({ key, scope: 'all', limit: '20' })}`),
  create: (body: Record<string, unknown>) => send('/api/email-labels', body, 'POST'),
  update: (body: Record<string, unknown>) => send('/api/email-labels', body, 'PATCH'),
  disable: (key: string) => send('/api/email-labels', { key, enabled: false }, 'PATCH'),
  /** The dry-run flag is the JSON literal true: the server deletes for real on anything else. */
  merge: (source: string, target: string, dryRun: boolean) => send('/api/email-labels/merge', { source, target, dryRun }, 'POST'),
  deletePreview: (key: string) => send('/api/email-labels', { key, dryRun: true }, 'DELETE'),
  delete: (key: string) => send('/api/email-labels', { key }, 'DELETE'),
  correct: (emailId: string, body: { labels: string[]; instruction: string }) =>
    send(`/api/emails/${encodeURIComponent(emailId)}/labels`, body, 'PATCH'),
  test: (subject: string, body: string) => send('/api/email-labels/test', { subject, body }, 'POST'),
  adjust: (body: Record<string, unknown>) => send('/api/email-labels/adjust', body, 'POST'),
  adjustApply: (body: Record<string, unknown>) => send('/api/email-labels/adjust/apply', body, 'POST'),
  optimize: (key: string, messages: unknown[]) => send(`/api/email-labels/${encodeURIComponent(key)}/optimize`, { messages }, 'POST'),
  ruleSuggestions: (labelKey: string) => get(`/api/email-labels/rule-suggestions?${new URLSearchParams({ labelKey })}`),
  reviewSuggestion: (id: string, body: Record<string, unknown>) =>
    send(`/api/email-labels/rule-suggestions/${encodeURIComponent(id)}`, body, 'POST'),
  suggestWorkflow: (body: Record<string, unknown>) => send('/api/mail-workflows/suggest', body, 'POST'),
  createWorkflow: (body: Record<string, unknown>) => send('/api/mail-workflows', body, 'POST'),
  tidyCurrent: () => get('/api/mail-tidy/current'),
  sortingOverview: () => get('/api/onboarding/labels'),
  relabel: (offset: number) => send('/api/onboarding/labels/relabel', { offset }, 'POST'),
  relabelUntagged: (cursor: unknown) => send('/api/onboarding/labels/relabel-untagged', { cursor }, 'POST'),
  relabelStatus: (ids: string[]) => send('/api/onboarding/labels/relabel-untagged/status', { ids }, 'POST'),
};
