// The body that corrects one e-mail of a label: the label replaced by the
// chosen one (or taken away), repeats removed, the reason as instruction.

export function correctionBody(emailLabels: string[], key: string, target: string | null, reason: string) {
  const labels: string[] = [];
  for (const k of emailLabels) {
    const next = k === key ? target : k;
    if (next !== null && !labels.includes(next)) labels.push(next);
  }
  return { labels, instruction: reason.trim() };
}
