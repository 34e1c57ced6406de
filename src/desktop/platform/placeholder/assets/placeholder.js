// Stand-in page for builds without the web front end: it takes the pending
// deep link, follows navigation events and shows whether the local API
// answers, through the same desktop bridge as the real page.
const webkit = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tidepost;
const apiBase = webkit ? 'quillhub://localhost' : '';
const status = document.getElementById('status');
const route = document.getElementById('route');

async function invoke(command, args = {}) {
  if (webkit) return webkit.postMessage({ command, args });
  const r = await fetch('/__desktop/command/' + encodeURIComponent(command), {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(args),
  });
  const text = await r.text();
  if (!r.ok) throw text;
  return text === '' ? null : JSON.parse(text);
}

function show(path) { route.textContent = path ? `页面：${path}` : ''; }

window.__tidepostEvent = (name, payload) => { if (name === 'tidepost:navigate') show(payload && payload.path); };
if (!webkit && typeof EventSource !== 'undefined') {
  new EventSource('/__desktop/events').addEventListener('tidepost:navigate', (e) => show(JSON.parse(e.data).path));
}

async function start() {
  try { show(await invoke('take_pending_link')); } catch (e) { status.textContent = String(e); }
  window.addEventListener('beforeunload', () => { invoke('link_shell_gone').catch(() => {}); });
  for (let i = 0; i < 40; i++) {
    const r = await fetch(`${apiBase}/api/me/profile`, { headers: { 'x-ui-lang': 'zh' } }).catch((e) => e);
    if (r instanceof Error) { status.textContent = `本地服务没有应答：${r.message}`; return; }
    if (r.status === 503 && r.headers.get('x-tidepost-starting') === '1') { await new Promise((ok) => setTimeout(ok, 250)); continue; }
    status.textContent = `本地服务已就绪（${r.status}）`;
    return;
  }
}
start();
