// The smart categories app's inbox pieces: the importance chip and the
// awaiting chip in rows, the screening hints with their re-analysis action,
// the reader's re-analysis buttons and its classification block.

import { useState } from 'react';
import { SMART_INBOX } from '../../../apps/catalogue';
import { fill } from '../../../frame/i18n';
import { inboxAppsTexts } from '../../../texts/inboxApps';
import type { PieceProps, InboxApp, SlotItem } from './slots';
import { Progress, useWatch } from './Progress';
import { reanalyze } from './reanalyze';

const IMPORTANCES = ['urgent', 'high', 'medium', 'low'] as const;
type Importance = (typeof IMPORTANCES)[number];
const importanceOf = (item: SlotItem): Importance | null => (IMPORTANCES as readonly string[]).includes(item.importance ?? '') ? (item.importance as Importance) : null;
const displayState = (item: SlotItem) => item.displayState ?? item.handlingState;

/** Why the screening left the e-mail without a usable result, or null. */
export function screeningGap(item: SlotItem): 'failed' | 'ignored' | 'noActionType' | null {
  if (item.processingStatus === 'failed') return 'failed';
  if (item.processingStatus === 'ignored') return 'ignored';
  if (item.processingStatus === 'completed' && !item.ai.actionType) return 'noActionType';
  return null;
}

function ImportanceChip({ item, host }: PieceProps) {
  const level = importanceOf(item);
  if (!level) return null;
  return (
    <span className="app-importance" data-importance={level}>
      {inboxAppsTexts[host.lang][`importance.${level}`]}
    </span>
  );
}

function AwaitingChip({ item, host }: PieceProps) {
  if (useWatch(item.id)) return null;
  return <span className="app-awaiting">{inboxAppsTexts[host.lang].awaiting}</span>;
}

function GapHint({ item, host }: PieceProps) {
  const entry = useWatch(item.id);
  const gap = screeningGap(item);
  if (entry) return <Progress entry={entry} lang={host.lang} />;
  if (!gap) return null;
  const t = inboxAppsTexts[host.lang];
  const text = gap === 'failed' ? t['hint.failed'] : gap === 'ignored' ? t['hint.ignored'] : t['hint.noActionType'];
  const label = gap === 'ignored' ? t['action.analyze'] : t['action.reanalyze'];
  return <host.RowHint text={text} lang={host.lang} action={host.can('act') ? { label, run: () => reanalyze(host, item.id, item.handlingState) } : undefined} />;
}

function RunningHint({ item, host }: PieceProps) {
  const entry = useWatch(item.id);
  return entry ? <Progress entry={entry} lang={host.lang} /> : null;
}

function DetailActions({ item, host }: PieceProps) {
  const entry = useWatch(item.id);
  const [busy, setBusy] = useState(false);
  if (!host.can('act')) return null;
  if (entry) return <Progress entry={entry} lang={host.lang} />;
  const gap = screeningGap(item);
  if (!gap) return null;
  const t = inboxAppsTexts[host.lang];
  const label = gap === 'failed' ? t['action.retry'] : gap === 'ignored' ? t['action.ignored'] : t['action.reanalyze'];
  const title = gap === 'ignored' ? t['action.ignored.title'] : gap === 'noActionType' ? t['action.noActionType.title'] : undefined;
  return (
    <button
      type="button"
      className="button small app-reanalyze"
      title={title}
      disabled={busy}
      onClick={async () => {
        setBusy(true);
        try {
          await reanalyze(host, item.id, item.handlingState);
        } finally {
          setBusy(false);
        }
      }}
    >
      {busy ? t.sending : label}
    </button>
  );
}

function Classification({ item, host }: PieceProps) {
  const level = importanceOf(item);
  if (!level) return null;
  const t = inboxAppsTexts[host.lang];
  const score = item.importanceScore;
  return (
    <div className="app-classification">
      <span className="app-importance" data-importance={level}>
        {t[`importance.${level}`]}
        {score !== null && ` · ${Math.round(score * 100)}%`}
      </span>
      {item.ai.summary && <p className="app-summary">{item.ai.summary}</p>}
      {item.ai.reason && <p className="muted small">{fill(t.why, { e: item.ai.reason })}</p>}
    </div>
  );
}

const triaging = (item: SlotItem) => displayState(item) === 'triaging';

export const smartInboxApp: InboxApp = {
  manifest: { id: SMART_INBOX, api: ['/api/emails/*/analyze', '/api/ai/history'] },
  slots: {
    rowChips: [
      { order: 10, when: (i) => importanceOf(i) !== null, afterDisable: 'show', Piece: ImportanceChip },
      { order: 90, when: (i) => importanceOf(i) === null && i.processingStatus === 'pending', Piece: AwaitingChip },
    ],
    rowHint: [
      { order: 10, when: (i) => triaging(i) && screeningGap(i) !== null, Piece: GapHint },
      { order: 20, when: (i) => triaging(i) && (i.processingStatus === 'pending' || i.processingStatus === 'processing'), Piece: RunningHint },
    ],
    detailActions: [{ order: 10, Piece: DetailActions }],
    detailClassification: [{ order: 10, when: (i) => importanceOf(i) !== null, afterDisable: 'show', Piece: Classification }],
  },
};
