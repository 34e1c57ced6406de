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
  directory: (type: 'member' | 'group', q: string) => get(`/api/alerts/directory?${new URLSearchParams({ type, q })}`),
  /** Binds (or with an empty name unbinds) Cairn names: the whole current configuration goes with them. */
  bindCairn: (configuration: Record<string, unknown>, bindings: { profileId: string; cairnName: string }[]) => send('/api/alerts/config', { ...configuration, bindings }, 'PUT'),
  autoBind: () => send('/api/alerts/config', { action: 'autoBind' }, 'POST'),
  bindAccount: (body: { provider: string; profileId: string; by: 'email' | 'mobile'; value: string }) => send('/api/alerts/accounts', body, 'PUT'),
  unbindAccount: (provider: string, profileId: string) => run(() => fetch(`/api/alerts/accounts?${new URLSearchParams({ provider, profileId })}`, { method: 'DELETE' })),
  autoMatch: (provider: string) => send('/api/alerts/accounts', { action: 'autoMatch', provider }, 'POST'),
};
