// Starting the AI re-analysis of one e-mail: the request, then the watcher.

import { inboxAppsTexts } from '../../../texts/inboxApps';
import type { AppHost } from './host';
import { watcher } from './watcher';

/** Asks for the analysis again; on success the page's watcher follows it and the list reloads. */
export async function reanalyze(host: AppHost, emailId: string, handlingState: string | null): Promise<boolean> {
  const a = await host.request(`/api/emails/${encodeURIComponent(emailId)}/analyze`, { method: 'POST', body: {} });
  if (!a.ok) {
    host.notify.error(a.error || inboxAppsTexts[host.lang]['reanalyze.failed']);
    return false;
  }
  watcher.watch(emailId, handlingState);
  host.refresh();
  return true;
}
