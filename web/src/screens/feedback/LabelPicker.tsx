// The labels chosen in a feedback dialog: chips with a remove button and a
// list to add one more, up to five.

import { X } from 'lucide-react';
import { fill } from '../../frame/i18n';

export const PICK_LIMIT = 5;

export interface PickerTexts {
  addLabel: string;
  /** "{e}" is the label's name. */
  removeLabel: string;
  /** "{n}" is the limit. */
  labelLimit: string;
}

export function LabelPicker({
  title,
  keys,
  choices,
  nameOf,
  t,
  onChange,
}: {
  title: string;
  keys: readonly string[];
  choices: readonly { key: string; name: string }[];
  nameOf(key: string): string;
  t: PickerTexts;
  onChange(keys: string[]): void;
}) {
  const left = choices.filter((c) => !keys.includes(c.key));
  return (
    <div className="feedback-labels">
      <span>{title}</span>
      {keys.map((k) => (
        <span key={k} className="chip">
          {nameOf(k)}
          <button type="button" className="icon-button" aria-label={fill(t.removeLabel, { e: nameOf(k) })} onClick={() => onChange(keys.filter((x) => x !== k))}>
            <X size={12} />
          </button>
        </span>
      ))}
      {keys.length < PICK_LIMIT ? (
        left.length > 0 && (
          <select className="field" aria-label={t.addLabel} value="" onChange={(e) => e.target.value && onChange([...keys, e.target.value])}>
            <option value="">{t.addLabel}</option>
            {left.map((c) => (
              <option key={c.key} value={c.key}>
                {c.name}
              </option>
            ))}
          </select>
        )
      ) : (
        // a merge may leave more than five: they are shown, and confirming waits until some are taken away
        <span className={keys.length > PICK_LIMIT ? 'form-error small' : 'muted small'}>{fill(t.labelLimit, { n: PICK_LIMIT })}</span>
      )}
    </div>
  );
}
