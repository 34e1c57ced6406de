// Kit entry workTitle: the title of a work's view. Bill and trip works are
// titled by their apps from the work's fields once those apps' presenters
// are part of the kit; every other work, custom plug-in works included,
// shows its stored title.

export async function workTitle(work: unknown, _lang?: unknown): Promise<string> {
  if (work !== null && typeof work === 'object' && !Array.isArray(work)) {
    const title = (work as { title?: unknown }).title;
    if (typeof title === 'string') return title;
  }
  return '';
}
