// The inbox screen's state as its parts see it (address, filters, list,
// selection, checked e-mails and the actions on them). A plain type module:
// the screen fills it in and passes it down, and the parts import it from
// here, never from the screen component.

import type { useInboxActions } from './actions';
import type { Filters, Sort, Tab } from './address';
import type { useInboxList } from './loading';
import type { Item } from './model';
import type { IT } from './rows';

export interface ScreenState {
  t: IT;
  lang: 'zh' | 'en';
  personal: boolean;
  narrow: boolean;
  tab: Tab;
  setTab(t: Tab): void;
  deleted: boolean;
  setDeleted(d: boolean): void;
  filters: Filters;
  setFilters(patch: Partial<Filters>): void;
  sort: Sort;
  setSort(s: Sort): void;
  qInput: string;
  setQInput(q: string): void;
  onlyMine: boolean;
  setOnlyMine(on: boolean): void;
  clearAll(): void;
  answer: ReturnType<typeof useInboxList>['answer'];
  loading: boolean;
  /** The counts shown are kept from before; the fresh answer is on its way. */
  stale: boolean;
  items: Item[];
  selectedId: string | null;
  select(id: string | null): void;
  checked: string[];
  setChecked(ids: string[]): void;
  check(id: string, shift: boolean): void;
  expanded: Set<string>;
  toggleGroup(key: string): void;
  canAct: boolean;
  canManage: boolean;
  actions: ReturnType<typeof useInboxActions>;
  setRead(id: string, isRead: boolean): Promise<void>;
  reload(): void;
  loadMore(): void;
}
