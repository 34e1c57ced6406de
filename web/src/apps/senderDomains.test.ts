// The page's sender-domain rule against the shared case table of the
// plug-in definition rules (tests/scenes/definition_cases.json), which the
// program's and the script kit's tests read too.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { isPublicMailDomain, normalizeSenderDomain, PUBLIC_MAIL_DOMAINS } from './senderDomains';

const table = JSON.parse(
  readFileSync(new URL('../../../tests/scenes/definition_cases.json', import.meta.url), 'utf8'),
) as { normalizeDomain: [string, string | null][]; isPublicDomain: [string, boolean][] };

describe('sender domains', () => {
  it('agree with the shared cases', () => {
    for (const [text, want] of table.normalizeDomain) expect(normalizeSenderDomain(text), text).toBe(want);
    for (const [text, want] of table.isPublicDomain) expect(isPublicMailDomain(text), text).toBe(want);
  });

  it('use the one data file', () => {
    const file = JSON.parse(
      readFileSync(new URL('./public_domains.json', import.meta.url), 'utf8'),
    );
    expect(PUBLIC_MAIL_DOMAINS).toEqual(file);
  });
});
