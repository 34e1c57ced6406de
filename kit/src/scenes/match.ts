// The kit's twins of how a custom plug-in meets mail: the one recognition
// rule (the sender's domain is one of the definition's domains or a
// subdomain of one) and the one-pass template filling. They follow the
// program's own rules (src/scenes/definition/match.hpp) case by case.

/** Whether the definition's domains recognise mail from `senderAddress`. */
export function sceneMatches(senderAddress: string, definition: unknown): boolean {
  if (definition === null || typeof definition !== 'object') return false;
  const domains = (definition as { domains?: unknown }).domains;
  if (!Array.isArray(domains) || domains.length === 0) return false;
  const at = senderAddress.lastIndexOf('@');
  if (at < 0) return false;
  const domain = senderAddress.slice(at + 1).trim().toLowerCase();
  return domains.some((d) => typeof d === 'string' && (domain === d || domain.endsWith('.' + d)));
}

const PLACEHOLDER = /\{([a-zA-Z][a-zA-Z0-9]{0,39})\}/g;

/**
 * The template with each placeholder replaced by its text value (nothing for
 * any other value), in one pass, then white space collapsed. A value is
 * inserted literally: a placeholder inside it stays as written.
 */
export function applyTemplate(template: string, values: Record<string, unknown>): string {
  const filled = template.replace(PLACEHOLDER, (_, key: string) => {
    const v = Object.prototype.hasOwnProperty.call(values, key) ? values[key] : undefined;
    return typeof v === 'string' ? v : '';
  });
  return filled.split(/\s+/).filter(Boolean).join(' ');
}
