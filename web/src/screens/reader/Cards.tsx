// The cards of the reader that handle the e-mail: the AI handling card, the
// workflow card and the classification card with the labels editor.

import type { EmailDetail } from './detail';

export interface ReaderCardsProps {
  detail: EmailDetail;
  /** Whether the user may create labels and manage the team's handling. */
  canManage: boolean;
  /** The e-mail changed here; `next` is what is already known of its new detail. */
  onChanged(next?: Partial<EmailDetail>): void;
  /** The e-mail left the current tab (done, triage, no action). */
  onMoved(): void;
}

export function ReaderCards(_props: ReaderCardsProps) {
  return null;
}
