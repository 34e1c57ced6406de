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

describe('text tables', () => {
  it.each(Object.entries({ aboutTexts, frameTexts, screenTexts, labelsTexts, loginTexts, mailboxesTexts, onboardingTexts, shellTexts, teamsTexts, inboxTexts, readerTexts, handlingTexts, worksTexts, dashboardTexts, composerTexts, signatureTexts, guidanceTexts, assignTexts, integrationsTexts, labelDesignTexts, onboardingLabelsTexts, attachmentsTexts, billingTexts, appsTexts, inboxAppsTexts, feedbackTexts, correctionTexts }))(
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
});
