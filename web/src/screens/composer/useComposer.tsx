// The reader's side of the composer: which editor is open (each opening is a
// fresh editor), the switch questions when the other editor holds unsent
// content, the notice after sending and the history below the e-mail.

import { useCallback, useRef, useState } from 'react';
import { useT } from '../../frame/i18n';
import { composerTexts } from '../../texts/composer';
import { confirm } from '../../widgets/confirm';
import { showToast } from '../../widgets/toast';
import type { BodyState } from '../reader/Body';
import type { EmailDetail } from '../reader/detail';
import { Composer } from './Composer';
import type { Initial } from './parts';
import { SentHistory } from './History';
import type { SentEntry } from './history';
import { resendValues } from './history';
import type { CT, Mode, OriginalsRead } from './model';

interface Open {
  mode: Mode;
  version: number;
  initial: Initial | null;
}

/** The question to ask before `next` replaces the open editor, or null. */
export function switchQuestion(open: Mode | null, dirty: boolean, next: Mode, resend: boolean): 'switchToReply' | 'switchToForward' | 'resendForward' | null {
  if (!open || !dirty) return null;
  if (next === 'forward') return open === 'forward' ? (resend ? 'resendForward' : null) : 'switchToForward';
  return open === 'forward' ? 'switchToReply' : null;
}

export function useComposer(d: EmailDetail | null, body: BodyState | null, originals: { read: OriginalsRead; reload(): void }, onChanged: () => void) {
  const t = useT(composerTexts) as CT;
  const [open, setOpen] = useState<Open | null>(null);
  const [round, setRound] = useState(0);
  const dirty = useRef(false);
  const version = useRef(0);
  const openRef = useRef(open);
  openRef.current = open;

  const start = useCallback(
    async (mode: Mode, initial: Initial | null = null) => {
      const q = switchQuestion(openRef.current?.mode ?? null, dirty.current, mode, !!initial);
      if (q && !(await confirm({ message: t(q), action: t('continue'), danger: true }))) return;
      dirty.current = false;
      setOpen({ mode, version: ++version.current, initial });
    },
    [t],
  );
  const close = useCallback(() => {
    dirty.current = false;
    setOpen(null);
  }, []);
  const onSent = useCallback(
    (notice: string, mode: Mode) => {
      close();
      showToast({ message: notice, tone: 'success' });
      setRound((r) => r + 1);
      if (mode === 'forward') onChanged();
    },
    [close, onChanged],
  );

  const element =
    d && open ? (
      <Composer
        key={open.version}
        mode={open.mode}
        detail={d}
        body={body}
        originals={originals.read}
        onReloadOriginals={originals.reload}
        initial={open.initial}
        onClose={close}
        onSent={onSent}
        onDirty={(x) => {
          dirty.current = x;
        }}
      />
    ) : null;
  const history = d ? (
    <SentHistory emailId={d.item.id} round={round} canForward={d.permissions.canAct} onResend={(e: SentEntry) => void start(e.mode, resendValues(e))} />
  ) : null;
  return { start, close, element, history, isDirty: () => dirty.current };
}
