// The e-mails listed under the body: the e-mail itself and the other e-mails
// of its conversation or matter, newest first, with the workflow's primary
// e-mail marked.

import type { DetailItem, EmailDetail } from './detail';

/** The e-mail and its related e-mails, newest first. */
export function relatedList(d: EmailDetail): DetailItem[] {
  const time = (i: DetailItem) => (i.receivedAt ? Date.parse(i.receivedAt) || 0 : 0);
  return [d.item, ...d.relatedEmails].sort((a, b) => time(b) - time(a));
}

/** The primary e-mail of a workflow: one of its rows that was not merged into it. */
export const isPrimary = (i: DetailItem) => (!!i.workflow && !i.isMergedEmail) || (!!i.mailWorkflow && !i.mailWorkflow.isMerged);

/** Whether the list is the e-mail's conversation (not part of a workflow run) rather than its matter. */
export const isConversation = (d: EmailDetail) => !!d.item.conversation && !d.item.conversation.runId;
