// The route table of the page.

import { useEffect } from 'react';
import { BrowserRouter, Navigate, Route, Routes } from 'react-router';
import { Guard } from './frame/Guard';
import { LangProvider, useT } from './frame/i18n';
import { CategoriesStep } from './onboarding/CategoriesStep';
import { OnboardingGuide } from './onboarding/OnboardingGuide';
import { AppsScreen } from './screens/apps/AppsScreen';
import { AssignScreen } from './screens/assign/AssignScreen';
import { BillingScreen } from './screens/billing/BillingScreen';
import { ResultScreen as BillingResultScreen } from './screens/billing/ResultScreen';
import { SubscribeScreen as BillingSubscribeScreen } from './screens/billing/SubscribeScreen';
import { DashboardScreen } from './screens/dashboard/DashboardScreen';
import { GuidanceScreen } from './screens/guidance/GuidanceScreen';
import { InboxScreen } from './screens/inbox/InboxScreen';
import { IntegrationsScreen } from './screens/integrations/IntegrationsScreen';
import { LabelsScreen } from './screens/labels/LabelsScreen';
import { LoginScreen } from './screens/Login';
import { MailboxesScreen } from './screens/mailboxes/MailboxesScreen';
import { OpenMailRoute } from './screens/reader/OpenMail';
import { RemindersScreen } from './screens/reminders/RemindersScreen';
import { SignatureScreen } from './screens/signature/SignatureScreen';
import { TeamsScreen } from './screens/teams/TeamsScreen';
import { TidyScreen } from './screens/tidy/TidyScreen';
import { OpenWorkRoute } from './screens/works/OpenWork';
import { WorksScreen } from './screens/works/WorksScreen';
import { aboutTexts } from './texts/about';
import { NotFoundView } from './widgets/views';
import { track } from './widgets/nav';

/** The window's title: the product's name in the page's language. */
function DocumentTitle() {
  const t = useT(aboutTexts);
  const name = t('name');
  useEffect(() => {
    document.title = name;
  }, [name]);
  return null;
}

function WorksRoute() {
  useEffect(() => track('feature_used', { feature: 'works' }), []);
  return <WorksScreen />;
}

export function App() {
  return (
    <LangProvider>
      <DocumentTitle />
      <BrowserRouter>
        <Routes>
          {/* the desktop window loads "index.html": that is the start page */}
          <Route path="index.html" element={<Navigate to="/" replace />} />
          <Route path="login" element={<LoginScreen />} />
          <Route element={<Guard />}>
            <Route index element={<Navigate to="/dashboard" replace />} />
            <Route path="dashboard" element={<DashboardScreen />} />
            <Route path="works" element={<WorksRoute />} />
            <Route path="reminders" element={<RemindersScreen />} />
            <Route path="inbox" element={<InboxScreen />} />
            <Route path="open/mail/:reference" element={<OpenMailRoute />} />
            <Route path="open/work/:id" element={<OpenWorkRoute />} />
            <Route path="mailboxes" element={<MailboxesScreen />} />
            <Route path="mailboxes/:id/signature" element={<SignatureScreen />} />
            <Route path="email-labels" element={<LabelsScreen />} />
            <Route path="mail-tidy" element={<TidyScreen />} />
            <Route path="ai-guidance" element={<GuidanceScreen />} />
            <Route path="apps" element={<AppsScreen />} />
            <Route path="teams" element={<TeamsScreen />} />
            <Route path="mail-workflow" element={<AssignScreen />} />
            <Route path="integrations" element={<IntegrationsScreen />} />
            <Route path="webhook-settings" element={<Navigate to="/integrations" replace />} />
            <Route path="finance/integrations" element={<Navigate to="/integrations" replace />} />
            <Route path="billing" element={<BillingScreen />} />
            <Route path="billing/subscribe" element={<BillingSubscribeScreen />} />
            <Route path="billing/result" element={<BillingResultScreen />} />
            <Route path="onboarding" element={<OnboardingGuide />} />
            <Route path="onboarding/labels" element={<CategoriesStep />} />
            <Route path="*" element={<NotFoundView />} />
          </Route>
        </Routes>
      </BrowserRouter>
    </LangProvider>
  );
}
