// The form behind "always mark email from this sender as no action": it
// reads the sender's e-mails in triage and the rules side by side, says
// what the rule will do, and runs it (rule, this e-mail, the sender's
// e-mails in triage).

import { useEffect, useState } from 'react';
import { showToast } from '../../../widgets/toast';
import { handlingApi } from './api';
import { hasSenderRule, HT, readTriageCount, runSenderRule, TriageCount } from './model';

export interface SenderRuleFormProps {
  emailId: string;
  address: string;
  /** The e-mail is still to be dealt with, so the rule marks it too. */
  active: boolean;
  assignment: { assignee: string; workflow: string } | null;
  t: HT;
  onClose(): void;
  /** The run ended (rule made); `marked` tells whether this e-mail left its tab. */
  onDone(marked: boolean): void;
}

type Reads = { count: TriageCount | null; countFailed: boolean; existing: boolean };

export function SenderRuleForm({ emailId, address, active, assignment, t, onClose, onDone }: SenderRuleFormProps) {
  const [reads, setReads] = useState<Reads | null>(null);
  const [tick, setTick] = useState(true);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    void Promise.all([handlingApi.triageCount(address), handlingApi.rules()]).then(([count, rules]) => {
      if (!live) return;
      setReads({
        count: count.ok ? readTriageCount(count.body) : null,
        countFailed: !count.ok,
        existing: rules.ok && hasSenderRule(rules.body.rules, address),
      });
    });
    return () => {
      live = false;
    };
  }, [address]);

  const count = reads?.count?.count ?? 0;
  const skipped = reads?.count?.skipped ?? 0;
  const existing = reads?.existing ?? false;
  const nothingToHandle = existing && !active && !(tick && count > 0);

  const run = async () => {
    setBusy(true);
    const r = await runSenderRule(
      { active, assigned: !!assignment, confirmTriage: tick && count > 0 },
      {
        createRule: () => handlingApi.createRule(emailId),
        markNoAction: () => handlingApi.state(emailId, { action: 'no_action' }),
        confirmSender: () => handlingApi.confirmSender(address),
      },
      t,
    );
    setBusy(false);
    if (r.failed) return showToast({ message: r.error ?? t('rule.createFailed'), tone: 'error' });
    if (r.notice) showToast({ message: r.notice, tone: 'success' });
    if (r.error) showToast({ message: r.error, tone: 'error' });
    onDone(r.marked);
  };

  return (
    <div className="handling-form form-stack" role="group" aria-label={t('more.senderRule')}>
      <p>{existing ? t('rule.exists', { address }) : t('rule.explain', { address })}</p>
      <div className="field-label">{t('rule.received')}</div>
      <ul className="handling-rule-list">
        {active && (
          <li>{assignment ? t('rule.thisOneAssigned', { e: assignment.assignee, a: assignment.workflow }) : t('rule.thisOne')}</li>
        )}
        {count > 0 && (
          <li>
            <label className="check-row">
              <input type="checkbox" checked={tick} onChange={(e) => setTick(e.target.checked)} />
              {t('rule.triaged', { e: count })}
            </label>
          </li>
        )}
        {skipped > 0 && (
          <li>
            {t('rule.skipped', { e: skipped })}{' '}
            <a className="link-button" href={`/inbox?${new URLSearchParams({ tab: 'triaging', q: address })}`}>
              {t('rule.view')}
            </a>
          </li>
        )}
      </ul>
      {reads?.countFailed && <p className="form-error">{t('rule.countFailed')}</p>}
      <div className="dialog-actions">
        <button type="button" className="button small" onClick={onClose}>
          {t('back')}
        </button>
        <button type="button" className="button small primary" disabled={busy || !reads || nothingToHandle} onClick={() => void run()}>
          {existing ? t('rule.handle') : t('rule.create')}
        </button>
      </div>
    </div>
  );
}
