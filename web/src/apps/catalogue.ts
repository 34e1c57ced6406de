// The built-in app catalogue: which apps exist, the spaces they are used in,
// the routes they own and the navigation entries they add.

import type { SpaceKind } from '../frame/shell';

export type Access = 'member' | 'manager' | 'team_admin' | 'tenant_admin';
export type Section = 'workspace' | 'setup' | 'tenant';

export interface AppNavEntry {
  section: Section;
  href: string;
  label: { zh: string; en: string };
  order: number;
  access: Access;
  teamTypes?: string[];
  hideWhen?: 'teamWorkflowEnabled';
}

export type Category = 'intelligence' | 'business' | 'automation' | 'life';

/** A text of the catalogue in both UI languages. */
export interface Both {
  zh: string;
  en: string;
}

export interface CatalogueApp {
  id: string;
  name: Both;
  category: Category;
  /** What the apps screen says about the app. */
  description: Both;
  features: Both[];
  suitable: Both;
  /** Said before the app is switched off. */
  disableNote: Both;
  /** Icon name of the apps screen's card. */
  icon: 'Sparkles' | 'ReceiptText' | 'Plane';
  /** Apps this one needs to be on to get its mail. */
  needs?: string[];
  /** Announced but not switchable yet. */
  status?: 'coming';
  /** Spaces the app is used in; absent means all. */
  spaces?: SpaceKind[];
  /** Route prefixes the app owns. */
  routes?: string[];
  entry?: string;
  nav?: AppNavEntry[];
}

export const SMART_INBOX = 'smart-inbox';

export const CATALOGUE: CatalogueApp[] = [
  {
    id: SMART_INBOX,
    name: { zh: '智能分类', en: 'Smart categories' },
    category: 'intelligence',
    icon: 'Sparkles',
    description: {
      zh: '用 AI 给新邮件分类、写摘要、判断轻重缓急，找出要处理的事。',
      en: 'AI labels new mail, summarises it, weighs its priority and finds what needs doing.',
    },
    features: [
      { zh: '按你的分类自动贴标签', en: 'Labels mail with your categories' },
      { zh: '一句话摘要和优先级', en: 'One-line summaries and priorities' },
      { zh: '识别要回复、要处理的邮件', en: 'Spots mail that needs a reply or an action' },
    ],
    suitable: { zh: '适合每天收很多业务邮件的人和团队', en: 'For people and teams with a daily stream of business mail' },
    disableNote: {
      zh: '停用后，新邮件不再自动分类，也不会进入邮件工作流和财务提取；收件箱照常可用，已分类的邮件不受影响。重新启用后会自动补分析最近 30 天里没分类的邮件，分析完照常进入邮件工作流。',
      en: 'Once off, new mail is no longer labelled and no longer enters mail workflows or finance extraction; the inbox works as before and labelled mail stays labelled. Switched on again, it analyses the unlabelled mail of the last 30 days and hands it to the mail workflows as usual.',
    },
    entry: '/email-labels',
    routes: ['/email-labels'],
    // the labels screen, where the space's categories are kept
    nav: [{ section: 'setup', href: '/email-labels', label: { zh: '智能分类', en: 'Smart categories' }, order: 40, access: 'member' }],
  },
  {
    id: 'bills',
    name: { zh: '账单管家', en: 'Bill Keeper' },
    category: 'life',
    spaces: ['personal'],
    icon: 'ReceiptText',
    needs: [SMART_INBOX],
    description: {
      zh: '信用卡账单变成每张卡每期一件待办，带金额和还款日。',
      en: 'Credit card statements become one to-do per card and period, with amount and due date.',
    },
    features: [
      { zh: '每张卡每期一件事', en: 'One work per card and period' },
      { zh: '自动提取金额和还款日', en: 'Amount and due date taken from the statement' },
      { zh: '到期前 3 天、1 天、当天和逾期时提醒', en: 'Reminders 3 days and 1 day before, on the day and when overdue' },
    ],
    suitable: { zh: '适合有几张信用卡、怕忘了还款的人', en: 'For anyone with a few credit cards who would rather not miss a payment' },
    disableNote: {
      zh: '停用后，新的信用卡账单不再变成待办；已有的账单待办和提醒不受影响。',
      en: 'Once off, new card statements no longer become to-dos; existing bill works and their reminders stay.',
    },
  },
  {
    id: 'trips',
    name: { zh: '行程管家', en: 'Trip Keeper' },
    category: 'life',
    spaces: ['personal'],
    icon: 'Plane',
    needs: [SMART_INBOX],
    description: {
      zh: '航班确认、改时间、改登机口和值机邮件合并成一个行程。',
      en: 'Flight confirmations, time changes, gate changes and check-in mails merge into one trip.',
    },
    features: [
      { zh: '同一航班的邮件合成一个行程', en: 'The mails of one flight make one trip' },
      { zh: '改时间、改登机口随时更新', en: 'Time and gate changes kept up to date' },
      { zh: '出发前 1 天和当天提醒', en: 'Reminders 1 day before and on the day' },
    ],
    suitable: { zh: '适合常出差、常坐飞机的人', en: 'For people who travel and fly often' },
    disableNote: {
      zh: '停用后，新的航班邮件不再合成行程；已有的行程和提醒不受影响。',
      en: 'Once off, new flight mails no longer make trips; existing trips and their reminders stay.',
    },
  },
];

/** The enabled apps of the space: the shell's list minus apps not used in this kind of space. */
export function enabledApps(enabledAppIds: readonly string[], kind: SpaceKind): string[] {
  return [...new Set(enabledAppIds)].filter((id) => {
    const app = CATALOGUE.find((a) => a.id === id);
    return !app?.spaces || app.spaces.includes(kind);
  });
}

function under(path: string, prefix: string): boolean {
  return path === prefix || path.startsWith(prefix.endsWith('/') ? prefix : prefix + '/');
}

/** The app owning a path: the one with the longest matching route prefix. */
export function appOfPath(path: string): CatalogueApp | null {
  let best: { app: CatalogueApp; len: number } | null = null;
  for (const app of CATALOGUE) {
    for (const r of app.routes ?? []) {
      if (under(path, r) && (!best || r.length > best.len)) best = { app, len: r.length };
    }
  }
  return best?.app ?? null;
}

export { under as pathUnder };
