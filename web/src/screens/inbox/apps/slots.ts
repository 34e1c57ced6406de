// The inbox's extension point: built-in apps declare entries for named
// slots of the list rows and the reader, and the screens draw what the
// enabled apps (or entries kept after an app is switched off) give.

import type { ComponentType } from 'react';
import type { Item } from '../model';
import type { AppHost } from './host';
import type { AppManifest } from './manifest';

export const SLOT_NAMES = ['rowChips', 'rowHint', 'rowBadges', 'detailActions', 'detailClassification', 'detailCards'] as const;
export type SlotName = (typeof SLOT_NAMES)[number];

/** The item a piece draws: a list row, or the reader's item with its money events. */
export type SlotItem = Pick<Item, 'id' | 'importance' | 'importanceScore' | 'processingStatus' | 'handlingState' | 'displayState' | 'ai' | 'finance'>;

export interface PieceProps {
  item: SlotItem;
  host: AppHost;
}

export interface SlotEntry {
  order: number;
  when?: (item: SlotItem) => boolean;
  /** "show": the entry stays when its app is switched off in the space. */
  afterDisable?: 'show';
  Piece: ComponentType<PieceProps>;
}

export interface InboxApp {
  manifest: AppManifest;
  slots: Partial<Record<SlotName, SlotEntry[]>>;
}

export interface Collected {
  appId: string;
  entry: SlotEntry;
}

/** The slot's entries for this item from every app, kept when the app is enabled or the entry says so, by order. */
export function collectSlot(apps: readonly InboxApp[], enabled: readonly string[], slot: SlotName, item: SlotItem): Collected[] {
  const out: Collected[] = [];
  for (const app of apps) {
    const on = enabled.includes(app.manifest.id);
    for (const entry of app.slots[slot] ?? []) {
      if (!on && entry.afterDisable !== 'show') continue;
      if (entry.when && !entry.when(item)) continue;
      out.push({ appId: app.manifest.id, entry });
    }
  }
  // a stable sort keeps the apps' own order among equal orders
  return out.sort((a, b) => a.entry.order - b.entry.order);
}

/** Row chips below order 50 go before the label chips, the others after them. */
export function splitChips(list: readonly Collected[]): { before: Collected[]; after: Collected[] } {
  return { before: list.filter((c) => c.entry.order < 50), after: list.filter((c) => c.entry.order >= 50) };
}
