// The local API requests of the apps screen: the built-in app switches and
// the plug-ins (user scenes) with their samples, drafting and life cycle.

import { callJson as run, sendJson } from '../../frame/json';

const get = (path: string) => run(() => fetch(path));
const send = (path: string, body: unknown, method = 'POST') => run(() => sendJson(path, body, method));
const scene = (id: string) => `/api/user-scenes/${encodeURIComponent(id)}`;

export interface CreateBody {
  prompt: string;
  name: string;
  description: string;
  icon: string;
  emailIds: string[];
  senderAddresses: string[];
}

export const appsApi = {
  switches: () => get('/api/apps/purchases'),
  setSwitch: (appId: string, enabled: boolean) => send('/api/apps/purchases', { appId, enabled }, 'PATCH'),

  plugins: () => get('/api/user-scenes'),
  plugin: (id: string) => get(scene(id)),
  enable: (id: string, enabled: boolean) => send(`${scene(id)}/enable`, { enabled }, 'PATCH'),
  create: (body: CreateBody) => send('/api/user-scenes', body),
  redraft: (id: string, body: { prompt: string; emailIds: string[]; senderAddresses: string[] }) => send(`${scene(id)}/redraft`, body),
  update: (id: string, body: { name: string; description: string; icon: string; prompt: string }) => send(scene(id), body, 'PATCH'),
  preview: (id: string, definition: Record<string, unknown>) => send(`${scene(id)}/preview`, { definition }),
  publishPreview: (id: string) => get(`${scene(id)}/publish-preview`),
  publish: (id: string) => send(`${scene(id)}/publish`, {}),
  takeDown: (id: string) => send(`${scene(id)}/take-down`, {}),
  follow: (id: string) => send(`${scene(id)}/follow`, {}),
  remove: (id: string) => run(() => fetch(scene(id), { method: 'DELETE' })),

  samples: (q: string, ids: string[]) => get(`/api/user-scenes/samples?${new URLSearchParams({ q, ids: ids.join(',') })}`),
  labelSamples: (labelKey: string) => get(`/api/user-scenes/samples?${new URLSearchParams({ labelKey })}`),
  labels: () => get('/api/email-labels'),
  promptDraft: (labelKey: string, requirement: string, currentPrompt: string) =>
    send('/api/user-scenes/prompt-draft', { labelKey, requirement, currentPrompt }),
};
