// The handling card's and labels editor's requests to the local API, each
// answered as {ok, status, body} so that callers show the answer's error or
// their own text.

import { getJson, postJson } from '../../inbox/api';

const emailPath = (id: string) => `/api/emails/${encodeURIComponent(id)}`;

export const handlingApi = {
  state: (id: string, body: Record<string, unknown>) => postJson(`${emailPath(id)}/state`, body),
  triageCount: (address: string) => getJson(`/api/emails/batch-state?${new URLSearchParams({ senderAddress: address })}`),
  rules: () => getJson('/api/alerts/auto-rules'),
  createRule: (emailId: string) => postJson('/api/alerts/auto-rules', { emailId }),
  confirmSender: (address: string) => postJson('/api/emails/batch-state', { action: 'confirm_sender', senderAddress: address }),
  labelOptions: () => getJson('/api/email-labels'),
  createLabel: (name: string, parentKey: string | null) => postJson('/api/email-labels', { name, parentKey }),
  setLabels: (id: string, labels: string[]) => postJson(`${emailPath(id)}/labels`, { labels }, 'PATCH'),
};
