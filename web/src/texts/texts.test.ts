import { describe, expect, it } from 'vitest';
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
