// The edited label: a new or loaded draft, its dirty check, its checks
// before saving (lengths in code points) and the body that saves it.

import { sameSet } from '../../frame/sets';
import { Label, Limits, Member } from './model';

/** The fields of a label the form edits. */
export type Draft = Pick<
  Label,
  'name' | 'description' | 'examples' | 'color' | 'enabled' | 'allowOverlap' | 'visibility' | 'visibleProfileIds' | 'parentKey'
>;

export const EXAMPLE_LINES = 10;

export function newDraft(currentProfileId: string, parentKey: string | null = null): Draft {
  return {
    name: '',
    description: '',
    examples: '',
    color: 'violet',
    enabled: true,
    allowOverlap: true,
    visibility: 'everyone',
    visibleProfileIds: currentProfileId ? [currentProfileId] : [],
    parentKey,
  };
}

export function draftOf(l: Label): Draft {
  return {
    name: l.name,
    description: l.description,
    examples: l.examples,
    color: l.color,
    enabled: l.enabled,
    allowOverlap: l.allowOverlap,
    visibility: l.visibility,
    visibleProfileIds: [...l.visibleProfileIds],
    parentKey: l.parentKey,
  };
}

/** Whether the draft differs from what it was loaded from (members compared as a set). */
export function isDirty(d: Draft, base: Draft): boolean {
  return (
    d.name !== base.name ||
    d.description !== base.description ||
    d.examples !== base.examples ||
    d.color !== base.color ||
    d.enabled !== base.enabled ||
    d.allowOverlap !== base.allowOverlap ||
    d.visibility !== base.visibility ||
    (d.parentKey ?? null) !== (base.parentKey ?? null) ||
    !sameSet(d.visibleProfileIds, base.visibleProfileIds)
  );
}

export const codePoints = (s: string): number => [...s].length;

/** Cuts a text to `max` code points, never inside a surrogate pair. */
export function cutTo(s: string, max: number): string {
  const cps = [...s];
  return cps.length <= max ? s : cps.slice(0, max).join('');
}

/** The examples as typed: further lines than ten are cut off, then the length. */
export function cutExamples(s: string, max: number): string {
  return cutTo(s.split('\n').slice(0, EXAMPLE_LINES).join('\n'), max);
}

export type Problem =
  | { key: 'nameRequired' }
  | { key: 'nameTooLong'; max: number }
  | { key: 'nameComma' }
  | { key: 'membersRequired' };

/** The first problem of the draft in the order the form shows them, or null. */
export function validate(d: Draft, limits: Limits, members: Member[]): Problem | null {
  const name = d.name.trim();
  if (!name) return { key: 'nameRequired' };
  if (codePoints(name) > limits.name) return { key: 'nameTooLong', max: limits.name };
  if (/[,，]/.test(name)) return { key: 'nameComma' };
  if (d.visibility === 'members' && chosenMembers(d, members).length === 0) return { key: 'membersRequired' };
  return null;
}

/** The chosen viewers that are current members. */
export function chosenMembers(d: Draft, members: Member[]): string[] {
  const ids = new Set(members.map((m) => m.id));
  return [...new Set(d.visibleProfileIds)].filter((id) => ids.has(id));
}

/** The body of POST (new) or PATCH (with the key) "/api/email-labels". */
export function saveBody(d: Draft, members: Member[], key?: string): Record<string, unknown> {
  const body: Record<string, unknown> = {
    name: d.name.trim(),
    description: d.description.trim(),
    examples: d.examples,
    color: d.color,
    enabled: d.enabled,
    allowOverlap: d.allowOverlap,
    visibility: d.visibility,
    visibleProfileIds: d.visibility === 'members' ? chosenMembers(d, members) : [],
    parentKey: d.parentKey,
  };
  return key === undefined ? body : { key, ...body };
}
