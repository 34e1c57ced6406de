// Opening the works feedback chat from anywhere on the page: the offers in
// notices call `openWorksFeedback`, and the screen's `WorksFeedbackHost`
// draws the dialog. Offers exist only with smart categories on and for
// users who may act.

import { useSyncExternalStore } from 'react';
import { SMART_INBOX } from '../../apps/catalogue';
import type { Lang } from '../../frame/lang';
import { feedbackTexts } from '../../texts/feedback';
import type { ToastAction } from '../../widgets/toast';
import type { Intent } from './worksChat';

export interface WorksFeedbackRequest {
  /** The e-mail the chat is about, or the work whose first e-mail it is. */
  emailId?: string;
  workId?: string;
  intent: Intent | null;
  /** Called after the change was applied, so the opener reads its data again. */
  onDone?: () => void;
}

let current: WorksFeedbackRequest | null = null;
const listeners = new Set<() => void>();
const publish = () => listeners.forEach((l) => l());

export function openWorksFeedback(r: WorksFeedbackRequest): void {
  current = r;
  publish();
}

export function closeWorksFeedback(): void {
  current = null;
  publish();
}

export function useWorksFeedbackRequest(): WorksFeedbackRequest | null {
  return useSyncExternalStore(
    (cb) => {
      listeners.add(cb);
      return () => listeners.delete(cb);
    },
    () => current,
  );
}

/** Whether the space offers the works feedback to this user. */
export const feedbackAvailable = (enabledAppIds: readonly string[], canAct: boolean) => canAct && enabledAppIds.includes(SMART_INBOX);

/** The notice's offer that opens the chat with this intent. */
export function feedbackOffer(lang: Lang, request: WorksFeedbackRequest): ToastAction {
  const t = feedbackTexts[lang];
  const kind = request.intent?.kind ?? 'skip';
  return { label: t[`offer.${kind}`], run: () => openWorksFeedback(request) };
}
