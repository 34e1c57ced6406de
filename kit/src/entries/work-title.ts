// Kit entry workTitle: the title of a work's view. Bill and trip works are
// titled by the page's own presenters of those kinds (one module, shared
// with the page) in the UI language; every other work, custom plug-in works
// included, and a bill or trip whose presenter gives none, shows its stored
// title.

import { kindLang, kindTitle } from '../../../web/src/apps/kinds/index';

export async function workTitle(work: unknown, lang?: unknown): Promise<string> {
  return kindTitle(work, kindLang(lang));
}
