// The setup guide: required steps with progress and the next one as the main
// action, optional steps apart, and a completion message.

import { ArrowRight, Check, ChevronRight, PartyPopper } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { Link } from 'react-router';
import { emitPage, onPage } from '../frame/events';
import { T, useT } from '../frame/i18n';
import { useShellContext } from '../layout/context';
import { onboardingTexts } from '../texts/onboarding';
import { ErrorBanner, LoadingView } from '../widgets/views';
import { percent, PROGRESS_EVENT, progressOf, readOnboarding, Status, STATUS_EVENT } from './reader';

type OT = T<Extract<keyof typeof onboardingTexts.zh, string>>;
type Kind = 'personal' | 'team';

/**
 * Step pages this build does not have yet, each with the page that does the
 * step's job by hand meanwhile (none at present).
 */
const BY_HAND: Record<string, { href: string; note: Parameters<OT>[0] }> = {};

/** Where a step leads, and the note saying so when it is not the step's own page. */
export function stepTarget(href: string): { href: string; note: Parameters<OT>[0] | null } {
  return BY_HAND[href] ?? { href, note: null };
}

/** A step's title ("step.KEY", or "step.KEY.team" in a team where there is one); an unknown key as it is. */
export function stepTitle(key: string, kind: Kind, t: OT): string {
  const table: Record<string, string> = onboardingTexts.zh;
  const base = `step.${key}`;
  if (!(base in table)) return key;
  const team = `${base}.team`;
  return t((kind === 'team' && team in table ? team : base) as Parameters<OT>[0]);
}

/** The hint under a step, from the facts; null when the step needs none. */
export function stepDetail(key: string, s: Status, kind: Kind, t: OT): string | null {
  const f = s.facts ?? ({} as Status['facts']);
  const team = kind === 'team';
  switch (key) {
    case 'mailbox':
      if (f.mailboxes > 0) {
        if (f.mailboxErrors > 0) {
          return t(team ? 'detail.mailbox.errors.team' : 'detail.mailbox.errors', { mailboxes: f.mailboxes, errors: f.mailboxErrors });
        }
        return null;
      }
      return t(team ? 'detail.mailbox.none.team' : 'detail.mailbox.none');
    case 'labels':
      if (f.labels > 0) return null;
      if (team && f.mailboxes > 0) return t('detail.labels.team');
      if (!team && f.synced > 0) return t('detail.labels.synced', { synced: f.synced });
      return t(team ? 'detail.labels.none.team' : 'detail.labels.none');
    case 'workflow':
      return f.workflows > 0 ? null : t('detail.workflow');
    case 'members':
      return f.members > 1 ? null : t(team ? 'detail.members.team' : 'detail.members');
    case 'notifications':
      return f.imApps > 0 ? null : t('detail.notifications');
    case 'claim':
      if (f.claimed > 0) return null;
      return f.unassigned > 0 ? t('detail.claim.waiting', { unassigned: f.unassigned }) : t('detail.claim.none');
    default:
      return null;
  }
}

export function OnboardingGuide() {
  const t = useT(onboardingTexts);
  const ctx = useShellContext();
  const kind: Kind = ctx.spaceKind;
  const [status, setStatus] = useState<Status | null>(null);
  const [failed, setFailed] = useState(false);

  const load = useCallback(async () => {
    setFailed(false);
    const body = await readOnboarding();
    if (body?.status) setStatus(body.status);
    else setFailed(true);
  }, []);

  useEffect(() => {
    const off = onPage<Status>(STATUS_EVENT, (s) => {
      if (s) {
        setStatus(s);
        setFailed(false);
      }
    });
    void load();
    return off;
  }, [load]);

  useEffect(() => {
    if (status) emitPage(PROGRESS_EVENT, progressOf(status));
  }, [status]);

  if (!status) {
    if (failed) {
      return (
        <div className="page narrow-page">
          <h1 className="page-title">{t('title')}</h1>
          <ErrorBanner message={t('loadFailed')} onRetry={() => void load()} />
        </div>
      );
    }
    return (
      <div className="page narrow-page">
        <h1 className="page-title">{t('title')}</h1>
        <div className="muted loading-line">{t('loading')}</div>
        <LoadingView />
      </div>
    );
  }

  const required = status.steps.filter((s) => !s.optional);
  const optional = status.steps.filter((s) => s.optional);
  const nextStep = required.find((s) => !s.done) ?? null;
  const pct = percent(status.requiredDone, status.requiredTotal);

  return (
    <div className="page narrow-page onboarding">
      <h1 className="page-title">{t('title')}</h1>
      <div className="progress-head">
        <span>{t('progress', { done: status.requiredDone, total: status.requiredTotal })}</span>
        <span className="muted">{pct}%</span>
      </div>
      <div className="progress-bar" role="progressbar" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
        <div style={{ width: `${pct}%` }} />
      </div>

      {status.complete ? (
        <div className="done-card">
          <PartyPopper size={22} />
          <div>
            <h2>{t(kind === 'team' ? 'done.team.title' : 'done.personal.title')}</h2>
            <p>
              {kind === 'team'
                ? t(ctx.canManageTeam ? 'done.team.manager' : 'done.team.member')
                : t('done.personal.body')}
            </p>
            <Link className="button primary" to="/dashboard">
              {t(kind === 'team' ? 'done.team.action' : 'done.personal.action')}
            </Link>
          </div>
        </div>
      ) : (
        nextStep && (
          <Link className="button primary continue" to={stepTarget(nextStep.href).href}>
            {t('continue', { step: stepTitle(nextStep.key, kind, t) })}
            <ArrowRight size={16} />
          </Link>
        )
      )}

      <ol className="steps">
        {required.map((s, i) => {
          const detail = stepDetail(s.key, status, kind, t);
          const current = s === nextStep;
          const target = stepTarget(s.href);
          return (
            <li key={s.key} className={`step${s.done ? ' done' : ''}${current ? ' current' : ''}`}>
              <Link to={target.href}>
                <span className="step-mark">{s.done ? <Check size={14} strokeWidth={3} /> : i + 1}</span>
                <span className="step-text">
                  <span className="step-title">{stepTitle(s.key, kind, t)}</span>
                  {detail && <span className="step-detail">{detail}</span>}
                  {target.note && !s.done && <span className="step-detail step-by-hand">{t(target.note)}</span>}
                </span>
                {s.done ? <span className="step-state">{t('done')}</span> : <ChevronRight size={16} />}
              </Link>
            </li>
          );
        })}
      </ol>

      {optional.length > 0 && (
        <section className="optional-steps">
          <h2>{t('optionalTitle')}</h2>
          <p className="muted">{t('optionalBody')}</p>
          <ul className="steps">
            {optional.map((s) => {
              const detail = stepDetail(s.key, status, kind, t);
              const target = stepTarget(s.href);
              return (
                <li key={s.key} className={`step${s.done ? ' done' : ''}`}>
                  <Link to={target.href}>
                    <span className="step-mark">{s.done ? <Check size={14} strokeWidth={3} /> : <span className="dot" />}</span>
                    <span className="step-text">
                      <span className="step-title">{stepTitle(s.key, kind, t)}</span>
                      {detail && <span className="step-detail">{detail}</span>}
                      {target.note && !s.done && <span className="step-detail step-by-hand">{t(target.note)}</span>}
                    </span>
                    <ChevronRight size={16} />
                  </Link>
                </li>
              );
            })}
          </ul>
        </section>
      )}
    </div>
  );
}
