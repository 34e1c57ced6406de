// The local API requests of the integrations screen.

import { callJson as run, sendJson } from '../../frame/json';

const get = (path: string) => run(() => fetch(path));
const send = (path: string, body: unknown, method: string) => run(() => sendJson(path, body, method));

export const integrationsApi = {
  config: () => get('/api/alerts/config'),
  channels: () => get('/api/alerts/channels'),
  rules: () => get('/api/alerts/rules'),
  imApps: () => get('/api/tenant/im-apps'),
  saveImApp: (body: Record<string, unknown>) => send('/api/tenant/im-apps', body, 'PUT'),
  testImApp: (provider: string) => send('/api/tenant/im-apps', { action: 'test', provider }, 'POST'),
  removeImApp: (provider: string) => run(() => fetch(`/api/tenant/im-apps?${new URLSearchParams({ provider })}`, { method: 'DELETE' })),
  addChannel: (body: Record<string, unknown>) => send('/api/alerts/channels', body, 'POST'),
  changeChannel: (body: Record<string, unknown>) => send('/api/alerts/channels', body, 'PATCH'),
  testChannel: (id: string) => send('/api/alerts/channels', { action: 'test', id }, 'POST'),
  removeChannel: (id: string) => run(() => fetch(`/api/alerts/channels?${new URLSearchParams({ id })}`, { method: 'DELETE' })),
};
