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
// one of a thing, any other number of things.
describe('English counts', () => {
  it.each([
    [teamsTexts.en.people, { count: 1 }, '1 person'],
    [teamsTexts.en.people, { count: 3 }, '3 people'],
    [teamsTexts.en['create.limit'], { limit: 1 }, 'You already have 1 team, the limit. No more can be created.'],
    [inboxTexts.en['row.group'], { n: 2 }, '2 emails'],
    [inboxTexts.en['progress.nudges'], { n: 1 }, 'Nudged 1 time'],
    [inboxTexts.en.deleteConfirm, { n: 1 }, 'Delete the 1 selected email? You can restore it from “Deleted” within 30 days.'],
    [guidanceTexts.en.rescreenQueued, { e: 1 }, '1 email handed to the AI to judge again'],
    [handlingTexts.en['rule.skipped'], { e: 1 }, '1 more in triage needs a person to look first (AI thinks it matters or could not analyse it) and stays as it is'],
    [labelDesignTexts.en.untaggedIntro, { count: 1, analyze: 1 }, '1 email has no category yet; 1 of them needs AI analysis first.'],
    [labelDesignTexts.en.relabelFailedBatches, { count: 1 }, '1 batch was not sorted.'],
    [onboardingLabelsTexts.en.reviewBanner, { sample: 1, count: 1 }, 'The AI read 1 sample email and suggests 1 category. Rename, edit, untick or add, then confirm.'],
    [integrationsTexts.en.cleared, { count: 1 }, 'Saved; the binding of 1 member was cleared. Choose "Test connection" to check the credentials.'],
    [attachmentsTexts.en['password.wait'], { s: 1 }, 'Too many wrong passwords. Try again in 1 second'],
    [readerTexts.en['block.matter'], { e: 2 }, 'This thread has 2 emails. Use the handling panel below to choose the whole thread or this email only'],
  ])('%s', (text, vars, want) => expect(fill(text, vars)).toBe(want));
});
