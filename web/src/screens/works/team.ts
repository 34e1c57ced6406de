// A team space's extras for the works screens: its active members (for "我"
// and the assign menu) and its alert levels' names and colours, read at
// start and again on "tidepost:space-extras-changed".

import { useEffect, useState } from 'react';
import { onPage } from '../../frame/events';
import { getJson } from '../inbox/api';

export interface Member {
  id: string;
  name: string;
  me: boolean;
}

export interface Level {
  name: string;
  color: string;
}

export interface TeamExtras {
  myId: string | null;
  members: Member[];
  levels: Record<string, Level>;
}

const NONE: TeamExtras = { myId: null, members: [], levels: {} };

export function readMembers(body: Record<string, unknown>): Member[] {
  const list = Array.isArray(body.members) ? body.members : [];
  return list
    .filter((m): m is Record<string, unknown> => !!m && typeof m === 'object' && typeof (m as Record<string, unknown>).id === 'string')
    .map((m) => ({ id: m.id as string, name: typeof m.name === 'string' ? m.name : '', me: m.me === true }));
}

export function readLevels(body: Record<string, unknown>): Record<string, Level> {
  const labels = body.labels && typeof body.labels === 'object' ? (body.labels as Record<string, unknown>) : {};
  const out: Record<string, Level> = {};
  for (const [key, v] of Object.entries(labels)) {
    const o = v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
    if (typeof o.name === 'string' && o.name) out[key] = { name: o.name, color: typeof o.color === 'string' ? o.color : '' };
  }
  return out;
}

export function useTeamExtras(team: boolean): TeamExtras {
  const [extras, setExtras] = useState<TeamExtras>(NONE);
  useEffect(() => {
    if (!team) {
      setExtras(NONE);
      return;
    }
    let live = true;
    const read = async () => {
      const [a, l] = await Promise.all([getJson('/api/works/assignees'), getJson('/api/alert-levels')]);
      if (!live) return;
      const members = a.ok ? readMembers(a.body) : [];
      setExtras({ myId: members.find((m) => m.me)?.id ?? null, members, levels: l.ok ? readLevels(l.body) : {} });
    };
    void read();
    const off = onPage('tidepost:space-extras-changed', () => void read());
    return () => {
      live = false;
      off();
    };
  }, [team]);
  return extras;
}
