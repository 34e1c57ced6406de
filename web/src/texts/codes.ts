import { defineTexts } from '../frame/i18n';

// The page's names of the fixed codes of a screening verdict, keyed by the
// code, in both languages; a code the page does not know shows the
// server's label or the code as it came.
export const codeTexts = defineTexts(
  {
    'actionType.reply_required': '需回信',
    'actionType.action_required': '需内部动作',
    'actionType.fyi': '仅知会',
    'actionType.noise': '营销与自动通知',
    'importance.urgent': '紧急',
    'importance.high': '重要',
    'importance.medium': '普通',
    'importance.low': '低',
  },
  {
    'actionType.reply_required': 'Needs a reply',
    'actionType.action_required': 'Needs internal action',
    'actionType.fyi': 'For information',
    'actionType.noise': 'Marketing and automated notices',
    'importance.urgent': 'Urgent',
    'importance.high': 'High',
    'importance.medium': 'Normal',
    'importance.low': 'Low',
  },
);

type CodeKey = keyof typeof codeTexts.zh;

/** The page's name of a code of `kind`, or null when it has none. */
export function codeText(t: (key: CodeKey) => string, kind: 'actionType' | 'importance', code: unknown): string | null {
  const key = `${kind}.${typeof code === 'string' ? code : ''}`;
  return key in codeTexts.zh ? t(key as CodeKey) : null;
}
