// The shared row-hint widget: a line of text under a row with an optional
// action, which reads "已提交…" while it runs.

import { MouseEvent, useState } from 'react';
import { inboxAppsTexts } from '../../../texts/inboxApps';
import type { Lang } from '../../../frame/lang';

export interface RowHintProps {
  text: string;
  lang: Lang;
  action?: { label: string; run(): Promise<unknown> };
}

export function RowHint({ text, lang, action }: RowHintProps) {
  const [busy, setBusy] = useState(false);
  const run = async (e: MouseEvent) => {
    e.stopPropagation();
    if (busy || !action) return;
    setBusy(true);
    try {
      await action.run();
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="inbox-hint app-row-hint small">
      <span>{text}</span>
      {action && (
        <button type="button" className="link-button" disabled={busy} onClick={(e) => void run(e)}>
          {busy ? inboxAppsTexts[lang].sending : action.label}
        </button>
      )}
    </div>
  );
}
