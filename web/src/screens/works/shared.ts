// What the works screen and the dashboard hand alike to every work row and
// to the drawer: the clock, the open and cursor rows, the viewer with the
// team's members and levels, and the changes (close, reopen, owner).

import type { ComponentProps } from 'react';
import type { Action, Viewer } from './actions';
import type { Drawer } from './Drawer';
import type { Work } from './model';
import type { TeamExtras } from './team';
import type { WorkRow, WT } from './WorkRow';

export interface WorksView {
  now: Date;
  openId: string | null;
  cursor: string | null;
  team: boolean;
  viewer: Viewer;
  extras: TeamExtras;
  actions: {
    busy: ReadonlySet<string>;
    change: (id: string, action: Action, note?: string) => Promise<boolean>;
    setOwner: (id: string, ownerId: string, claim: boolean) => Promise<boolean>;
  };
  open: (id: string | null) => void;
  t: WT;
}

/** The props of one work's row. */
export function rowProps(v: WorksView, w: Work): ComponentProps<typeof WorkRow> {
  return {
    work: w,
    now: v.now,
    open: w.id === v.openId,
    cursor: w.id === v.cursor,
    team: v.team,
    myId: v.extras.myId,
    onOpen: () => v.open(w.id),
    t: v.t,
    viewer: v.viewer,
    members: v.extras.members,
    levels: v.extras.levels,
    busy: v.actions.busy.has(w.id),
    onChange: (id, a, n) => void v.actions.change(id, a, n),
    onOwner: (id, o, c) => void v.actions.setOwner(id, o, c),
  };
}

type DrawerShared = 'now' | 'team' | 'myId' | 'viewer' | 'members' | 'levels' | 'busy' | 'onChange' | 'onOwner' | 'onClose' | 't';

/** The drawer's props that do not depend on the list beside it. */
export function drawerProps(v: WorksView): Pick<ComponentProps<typeof Drawer>, DrawerShared> {
  return {
    now: v.now,
    team: v.team,
    myId: v.extras.myId,
    viewer: v.viewer,
    members: v.extras.members,
    levels: v.extras.levels,
    busy: !!v.openId && v.actions.busy.has(v.openId),
    onChange: v.actions.change,
    onOwner: (id, o, c) => void v.actions.setOwner(id, o, c),
    onClose: () => v.open(null),
    t: v.t,
  };
}
