// The prelude: the globals the embedded engine lacks and the web code
// expects, each mapped onto the host function or the engine's job queue.
// It runs before any kit module.
import { kitConsole } from './console';
import { kitFetch } from './fetch';
import { kitHost, PLACEHOLDER_KEY, SENTINEL_BASE } from './host';
import { KitDateTimeFormat, KitNumberFormat } from './intl';
import { kitClearTimeout, kitSetTimeout } from './timers';
import { KitURL } from './url';
import { KitURLSearchParams } from './url-search-params';

const g = globalThis as Record<string, unknown>;

g.__kitHost = kitHost;
g.console = kitConsole;
g.process = { env: { CAIRN_DB_REST_BASE_URL: SENTINEL_BASE, CAIRN_DB_API_KEY: PLACEHOLDER_KEY } };
g.crypto = { randomUUID: () => kitHost('uuid') };
g.Buffer = { isBuffer: () => false };
g.setTimeout = kitSetTimeout;
g.clearTimeout = kitClearTimeout;
g.URLSearchParams = KitURLSearchParams;
g.URL = KitURL;
g.fetch = kitFetch;
g.Intl = { DateTimeFormat: KitDateTimeFormat, NumberFormat: KitNumberFormat };
