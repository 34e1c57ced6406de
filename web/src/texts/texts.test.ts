import { describe, expect, it } from 'vitest';
import { fill } from '../frame/i18n';
import { aboutTexts } from './about';
import { frameTexts, screenTexts } from './frame';
import { labelsTexts } from './labels';
import { loginTexts } from './login';
import { mailboxesTexts } from './mailboxes';
import { onboardingTexts } from './onboarding';
import { shellTexts } from './shell';
import { teamsTexts } from './teams';
import { inboxTexts } from './inbox';
import { readerTexts } from './reader';
import { handlingTexts } from './handling';
import { worksTexts } from './works';
import { dashboardTexts } from './dashboard';
import { composerTexts } from './composer';
import { signatureTexts } from './signature';
import { guidanceTexts } from './guidance';
import { assignTexts } from './assign';
import { integrationsTexts } from './integrations';
import { labelDesignTexts } from './labelDesign';
import { onboardingLabelsTexts } from './onboardingLabels';
import { attachmentsTexts } from './attachments';
import { billingTexts } from './billing';
import { appsTexts } from './apps';
import { inboxAppsTexts } from './inboxApps';
import { feedbackTexts } from './feedback';
import { correctionTexts } from './correction';
import { remindersTexts } from './reminders';
import { tidyTexts } from './tidy';

const TABLES = { aboutTexts, frameTexts, screenTexts, labelsTexts, loginTexts, mailboxesTexts, onboardingTexts, shellTexts, teamsTexts, inboxTexts, readerTexts, handlingTexts, worksTexts, dashboardTexts, composerTexts, signatureTexts, guidanceTexts, assignTexts, integrationsTexts, labelDesignTexts, onboardingLabelsTexts, attachmentsTexts, billingTexts, appsTexts, inboxAppsTexts, feedbackTexts, correctionTexts, remindersTexts, tidyTexts };

// English texts that must hold Chinese: a word the user types into another
// program that only matches it in Chinese.
const CHINESE_IN_ENGLISH: Record<string, RegExp> = { 'integrationsTexts.keywordHint': /"工作流"/ };

describe('text tables', () => {
  it.each(Object.entries(TABLES))(
    '%s has every key in both languages with the same placeholders',
    (_name, t) => {
      const zh = t.zh as Record<string, string>;
      const en = t.en as Record<string, string>;
      expect(Object.keys(en).sort()).toEqual(Object.keys(zh).sort());
      for (const k of Object.keys(zh)) {
        const holes = (s: string) => (s.match(/\{\w+\}/g) ?? []).sort();
        if (!/^notify\.(minute|hour|day)$/.test(k)) expect(holes(en[k]), k).toEqual(holes(zh[k]));
      }
    },
  );
  it.each(Object.entries(TABLES))('%s writes its English texts in English, punctuation included', (name, t) => {
    for (const [k, v] of Object.entries(t.en as Record<string, string>)) {
      const allowed = CHINESE_IN_ENGLISH[`${name}.${k}`];
      expect(allowed ? v.replace(allowed, '') : v, k).not.toMatch(/[\p{Script=Han}\u3000-\u303f\uff00-\uffef]/u);
    }
  });
});

// English counts take the plural rule of the page's texts ("{n|one|other}"):
// one of a thing, any other number of things. Every English text that counts
// is listed here, by its table and key, with what it says for one (and for
// more where the words around the count change too): a counted text missing
// from the list fails the first test, a count written back without its
// plural ("{count} rules") fails both.
const COUNTS: readonly (readonly [string, Record<string, string | number>, string])[] = [
  ['labelsTexts.mergePreview', { emails: 1, rules: 1, workflows: 1 }, 'About 1 email, 1 rule reference and 1 assignment rule will move.'],
  ['labelsTexts.mergePreview', { emails: 2, rules: 3, workflows: 4 }, 'About 2 emails, 3 rule references and 4 assignment rules will move.'],
  ['mailboxesTexts.pw.used', { e: 1 }, 'Used automatically 1 time'],
  ['mailboxesTexts.removeLast', { count: 1 }, 'This is your last mailbox. Its 1 category and its rule will be deleted too; connect a new mailbox to generate new ones.'],
  ['mailboxesTexts.removeLast', { count: 5 }, 'This is your last mailbox. Its 5 categories and their rules will be deleted too; connect a new mailbox to generate new ones.'],
  ['onboardingTexts.detail.mailbox.errors', { mailboxes: 1, errors: 1 }, '1 mailbox connected, 1 needs attention'],
  ['onboardingTexts.detail.mailbox.errors.team', { mailboxes: 1, errors: 1 }, '1 mailbox connected, 1 needs attention'],
  ['onboardingTexts.detail.labels.synced', { synced: 1 }, '1 email synced. Let AI suggest categories'],
  ['onboardingTexts.detail.claim.waiting', { unassigned: 1 }, '1 task is waiting in Unassigned. Open one and choose Claim'],
  ['teamsTexts.create.limit', { limit: 1 }, 'You already have 1 team, the limit. No more can be created.'],
  ['teamsTexts.people', { count: 1 }, '1 person'],
  ['teamsTexts.people', { count: 3 }, '3 people'],
  ['inboxTexts.sync.many', { n: 1, items: 'a@x.test' }, '1 mailbox fails to sync: a@x.test'],
  ['inboxTexts.count.total', { n: 1 }, '1 email'],
  ['inboxTexts.row.group', { n: 1 }, '1 email'],
  ['inboxTexts.row.group', { n: 2 }, '2 emails'],
  ['inboxTexts.progress.nudges', { n: 1 }, 'Nudged 1 time'],
  ['inboxTexts.confirmedN', { n: 1 }, 'Confirmed no action: 1 email'],
  ['inboxTexts.result', { verb: 'Archived', n: 1 }, 'Archived 1 email'],
  ['inboxTexts.deleteConfirm', { n: 1 }, 'Delete the 1 selected email? You can restore it from “Deleted” within 30 days.'],
  ['inboxTexts.deletedN', { n: 1 }, 'Deleted 1 email; restorable for 30 days'],
  ['inboxTexts.sugg.triaging', { total: 1, m: 1 }, 'AI suggests no action for 1 email (FYI / marketing) · 1 on this page'],
  ['inboxTexts.sugg.other', { m: 1 }, '1 email on this page needs no action according to AI (FYI / marketing); please confirm'],
  ['inboxTexts.untagged', { n: 1 }, '1 email in this filter has no label yet; you can label it with the current labels'],
  ['inboxTexts.untagged.run', { n: 1 }, 'Label 1 email'],
  ['readerTexts.attachmentsCount', { e: 1 }, '1 attachment'],
  ['readerTexts.block.matter', { e: 2 }, 'This thread has 2 emails. Use the handling panel below to choose the whole thread or this email only'],
  ['readerTexts.block.conversation', { e: 1 }, 'This conversation has 1 email. Use the handling panel below to choose the whole conversation or this email only'],
  ['handlingTexts.close.pending', { e: 1, a: 'Reply' }, '1 step is not done yet: Reply. Closing marks it as skipped and adds this to the note.'],
  ['handlingTexts.rule.triaged', { e: 1 }, 'Also mark the 1 email in triage that AI suggests needs no action'],
  ['handlingTexts.rule.skipped', { e: 1 }, '1 more in triage needs a person to look first (AI thinks it matters or could not analyse it) and stays as it is'],
  ['handlingTexts.rule.confirmed', { e: 1 }, '; 1 email waiting for triage confirmed'],
  ['worksTexts.emails', { n: 1 }, '1 email'],
  ['worksTexts.due.overdueDays', { n: 1 }, 'Overdue by 1 day'],
  ['worksTexts.event.remindLate', { n: 1 }, 'Reminder: 1 day overdue'],
  ['worksTexts.event.remindAhead', { n: 1 }, 'Reminder: due in 1 day'],
  ['dashboardTexts.triageBody', { n: 1 }, "1 email hasn't been sorted yet"],
  ['composerTexts.tooManyExtra', { e: 1 }, 'You can add up to 1 extra attachment'],
  ['guidanceTexts.rescreenCount', { e: 1, a: 1 }, '1 published rule selected. Of the mail judged by the AI and not yet handled, the newest 1 email is done this time'],
  ['guidanceTexts.rescreenQueued', { e: 1 }, '1 email handed to the AI to judge again'],
  ['guidanceTexts.looserIntro', { e: 1 }, '1 email would be judged more loosely and may no longer remind you:'],
  ['assignTexts.filtered', { label: '发票', count: 1 }, '"发票" has 1 rule (choose "All" to change the order)'],
  ['assignTexts.filtered', { label: '发票', count: 2 }, '"发票" has 2 rules (choose "All" to change the order)'],
  ['integrationsTexts.cleared', { count: 1 }, 'Saved; the binding of 1 member was cleared. Choose "Test connection" to check the credentials.'],
  ['labelDesignTexts.folded', { count: 1 }, '(1 subcategory, unchanged)'],
  ['labelDesignTexts.publish', { count: 1 }, 'Publish 1 change'],
  ['labelDesignTexts.published', { count: 1 }, 'Catalogue published: 1 change made'],
  ['labelDesignTexts.relabelDone', { count: 1 }, 'Sorted 1 past email; the inbox counts will update and new mail is labelled automatically.'],
  ['labelDesignTexts.relabelFailedBatches', { count: 1 }, '1 batch was not sorted.'],
  ['labelDesignTexts.untaggedIntro', { count: 1, analyze: 1 }, '1 email has no category yet; 1 of them needs AI analysis first.'],
  ['labelDesignTexts.untaggedRunning', { count: 1 }, 'Sorting: 1 email processed'],
  ['labelDesignTexts.untaggedWaiting', { count: 1 }, 'Waiting for the AI to analyse 1 email…'],
  ['labelDesignTexts.suggestEstimate', { count: 1, days: 1 }, 'About 1 email in the last 1 day'],
  ['labelDesignTexts.ruleEvidence', { count: 1 }, '1 correction'],
  ['onboardingLabelsTexts.ready', { count: 1 }, '1 email synced; you have no categories of your own yet'],
  ['onboardingLabelsTexts.analysing', { count: 1 }, 'The AI is reading 1 sample email'],
  ['onboardingLabelsTexts.reviewBanner', { sample: 1, count: 1 }, 'The AI read 1 sample email and suggests 1 category. Rename, edit, untick or add, then confirm.'],
  ['onboardingLabelsTexts.coverage', { count: 1, percent: 40 }, '1 category chosen; about 40% of the sample fits it. Other mail gets no category.'],
  ['onboardingLabelsTexts.adjusted', { count: 1 }, 'Adjusted 1 place by the AI’s plan. Please check before confirming.'],
  ['onboardingLabelsTexts.confirm', { count: 1 }, 'Confirm 1 category and sort mail'],
  ['onboardingLabelsTexts.doneSorted', { emails: 1, count: 1 }, 'Sorted 1 past email into 1 category; new mail is labelled automatically.'],
  ['onboardingLabelsTexts.doneExisting', { count: 1 }, 'You have 1 category. New mail is labelled automatically.'],
  ['attachmentsTexts.password.wait', { s: 1 }, 'Too many wrong passwords. Try again in 1 second'],
  ['appsTexts.backfill.some', { count: 1, days: 30 }, 'Switched on. 1 mail of the last 30 days matches and is becoming works.'],
  ['appsTexts.backfill.someDecided', { count: 1, days: 30, decided: 0 }, 'Switched on. 1 mail of the last 30 days matches; 0 already handled, the rest are becoming works.'],
  ['appsTexts.tryoutResult', { count: 1 }, 'Would take 1 mail'],
  ['correctionTexts.structure.done', { e: 1 }, 'Completed 1 structure change and updated this email'],
  ['tidyTexts.willProcess', { e: 1 }, '1 email will be processed'],
  ['tidyTexts.scopeLine', { e: 1, a: 0 }, '1 email in range, 0 of them categorized by hand and not re-categorized'],
  ['tidyTexts.waiting', { e: 1 }, '1 more email is waiting for AI analysis and can be re-categorized once analyzed. If nothing moves for long, check that AI screening is on'],
  ['tidyTexts.unavailable', { e: 1 }, '1 of them is in paused or unreachable mailboxes and will not be grouped'],
  ['tidyTexts.remoteMissing', { e: 1 }, '1 email is in the mailboxes but not on this computer; it is synced first'],
  ['tidyTexts.remoteMissingSince', { e: 1, a: '2026-01-02' }, '1 email is in the mailboxes but not on this computer (oldest 2026-01-02); it is synced first'],
  ['tidyTexts.remoteUnreachable', { e: 1 }, '1 mailbox could not be reached and is not counted'],
  ['tidyTexts.remoteTimedOut', { e: 1 }, '1 mailbox did not answer in time; syncing is still tried after starting'],
  ['tidyTexts.confirmFetch', { e: 1 }, '1 older email is synced first and analyzed by AI like new mail'],
  ['tidyTexts.confirmAi', { e: 1 }, '1 email is sent to AI analysis again'],
  ['tidyTexts.groupLine', { e: 1, a: 0, s: 1 }, '1 email, 0 done, 1 waiting'],
  ['tidyTexts.groupCancelled', { e: 1 }, '1 was cancelled and not processed'],
  ['tidyTexts.groupFailedLink', { e: 1 }, 'View the 1 failed email'],
  ['tidyTexts.countsB', { n: 1 }, ' email in range, category changed on '],
  ['tidyTexts.countsB', { n: 7 }, ' emails in range, category changed on '],
  ['tidyTexts.detailUnsure', { e: 1 }, '1 uncertain, kept as it was'],
  ['tidyTexts.fetchedLine', { e: 1 }, '1 older email synced'],
  ['tidyTexts.aiQueued', { e: 1 }, '1 email sent to AI analysis again; results appear in the inbox as they come'],
];

// Every text table of every module here, by its exported name: also one
// that a new module brings and the lists above do not name yet.
const ALL_TABLES = new Map<string, Record<string, string>>();
for (const mod of Object.values(import.meta.glob<Record<string, unknown>>(['./*.ts', '!./*.test.ts'], { eager: true })))
  for (const [name, value] of Object.entries(mod))
    if (value && typeof value === 'object' && 'zh' in value && 'en' in value && value.en && typeof value.en === 'object')
      ALL_TABLES.set(name, value.en as Record<string, string>);

/** "table.key" of every English text with a counted word ("{name|one|other}"). */
function countedTexts(): string[] {
  const found: string[] = [];
  for (const [name, en] of ALL_TABLES)
    for (const [k, v] of Object.entries(en)) if (/\{\w+\|[^|{}]*\|[^|{}]*\}/.test(v)) found.push(`${name}.${k}`);
  return found.sort();
}

/** The English text of "table.key". */
function english(id: string): string {
  const dot = id.indexOf('.');
  return ALL_TABLES.get(id.slice(0, dot))?.[id.slice(dot + 1)] ?? '';
}

describe('English counts', () => {
  it('lists every English text that counts', () => {
    expect(ALL_TABLES.size).toBeGreaterThanOrEqual(Object.keys(TABLES).length);
    expect([...new Set(COUNTS.map(([id]) => id))].sort()).toEqual(countedTexts());
  });
  it.each(COUNTS)('%s with %o', (id, vars, want) => expect(fill(english(id), vars)).toBe(want));
});
