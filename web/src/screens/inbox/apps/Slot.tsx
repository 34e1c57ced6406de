// Draws one slot of the inbox for an item: the pieces the apps give it, each
// with its own app's host. The watcher keeps the newest host of the smart
// categories app, which owns the re-analysis.

import { Fragment, useEffect, useMemo } from 'react';
import { SMART_INBOX } from '../../../apps/catalogue';
import { financeApp } from './financeApp';
import { HostBase, makeHost, useHostBase } from './host';
import { Collected, collectSlot, InboxApp, SlotItem, SlotName } from './slots';
import { smartInboxApp } from './smartInbox';
import { watcher } from './watcher';

export const INBOX_APPS: readonly InboxApp[] = [smartInboxApp, financeApp];

export function collected(base: HostBase | null, slot: SlotName, item: SlotItem): Collected[] {
  return base ? collectSlot(INBOX_APPS, base.enabledAppIds, slot, item) : [];
}

export function Pieces({ list, item }: { list: readonly Collected[]; item: SlotItem }) {
  const base = useHostBase();
  const hosts = useMemo(() => new Map(INBOX_APPS.map((a) => [a.manifest.id, base ? makeHost(base, a.manifest) : null])), [base]);
  return (
    <>
      {list.map((c, i) => {
        const host = hosts.get(c.appId);
        return host ? <Fragment key={`${c.appId}-${c.entry.order}-${i}`}>{<c.entry.Piece item={item} host={host} />}</Fragment> : null;
      })}
    </>
  );
}

/** The pieces of one slot for an item, or nothing. */
export function Slot({ name, item, className }: { name: SlotName; item: SlotItem; className?: string }) {
  const list = collected(useHostBase(), name, item);
  if (!list.length) return null;
  const pieces = <Pieces list={list} item={item} />;
  return className ? <div className={className}>{pieces}</div> : pieces;
}

/** Hands the watcher the newest host of the smart categories app. */
export function useWatcherHost(base: HostBase): void {
  useEffect(() => {
    const host = makeHost(base, smartInboxApp.manifest);
    watcher.setHost({ lang: host.lang, request: host.request, refresh: host.refresh, notify: (n) => (n.tone === 'error' ? host.notify.error(n.message) : host.notify.success(n.message, n.link)) });
  }, [base]);
}

export { SMART_INBOX };
