// The local API requests of the auto-assign screen.

import { callJson as run, sendJson } from '../../frame/json';

const rule = (id: string) => `/api/team-assign-rules/${encodeURIComponent(id)}`;

export const assignApi = {
  list: () => run(() => fetch('/api/team-assign-rules')),
  create: (body: Record<string, unknown>) => run(() => sendJson('/api/team-assign-rules', body, 'POST')),
  change: (id: string, body: Record<string, unknown>) => run(() => sendJson(rule(id), body, 'PATCH')),
  remove: (id: string) => run(() => fetch(rule(id), { method: 'DELETE' })),
  levels: () => run(() => fetch('/api/alert-levels')),
  saveLevels: (body: Record<string, unknown>) => run(() => sendJson('/api/alert-levels', body, 'PUT')),
};
