// The app host: what the inbox hands each app's pieces (its id, the UI
// language, its request helper, toasts, the list refresh, the user's rights
// and the shared row-hint widget), and the context the inbox screen
// provides it through.

import { createContext, useContext } from 'react';
import type { Lang } from '../../../frame/lang';
import { AppManifest, appRequest, AppRequest } from './manifest';
import { RowHint } from './RowHint';

export interface AppNotify {
  success(message: string, link?: string): void;
  error(message: string): void;
}

export interface AppHost {
  appId: string;
  lang: Lang;
  request: AppRequest;
  notify: AppNotify;
  /** Reloads the inbox list and the open detail. */
  refresh(): void;
  can(what: 'act' | 'manage'): boolean;
  /** The shared row-hint widget. */
  RowHint: typeof RowHint;
}

/** What the inbox screen knows; each app's host is made from it. */
export interface HostBase {
  lang: Lang;
  notify: AppNotify;
  refresh(): void;
  canAct: boolean;
  canManage: boolean;
  enabledAppIds: readonly string[];
}

export function makeHost(base: HostBase, manifest: AppManifest): AppHost {
  return {
    appId: manifest.id,
    lang: base.lang,
    request: appRequest(manifest, base.lang),
    notify: base.notify,
    refresh: base.refresh,
    can: (what) => (what === 'act' ? base.canAct : base.canManage),
    RowHint,
  };
}

export const HostContext = createContext<HostBase | null>(null);
export const useHostBase = () => useContext(HostContext);
