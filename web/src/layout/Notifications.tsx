// The notification bell, its panel and the toasts of newly arrived items.

import { Bell, CheckCheck } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useLocation } from 'react-router';
import { onPage } from '../frame/events';
import { notBuilt, sendJson } from '../frame/json';
import { LANG_INFO } from '../frame/lang';
import { useLang, useT } from '../frame/i18n';
import { shellTexts } from '../texts/shell';
import { useDismiss } from '../widgets/dismiss';
import { useStableNavigate } from '../widgets/nav';
import { showToast } from '../widgets/toast';
import { NotThereYetNote } from '../widgets/views';
import { ago, badgeText, followableLink } from './model';

export interface NotificationItem {
  id: string;
  title: string;
  body?: string | null;
  link?: string | null;
  read: boolean;
  createdAt: string;
}

export const POLL_MS = 30_000;
export const KEEP_ITEMS = 30;
export const MAX_TOASTS = 3;
export const TOAST_MS = 4_500;

/** Merges items by id, newest first, at most 30. */
export function mergeItems(old: readonly NotificationItem[], fresh: readonly NotificationItem[]): NotificationItem[] {
  const byId = new Map<string, NotificationItem>();
  for (const it of old) byId.set(it.id, it);
  for (const it of fresh) byId.set(it.id, it);
  return [...byId.values()].sort((a, b) => Date.parse(b.createdAt) - Date.parse(a.createdAt)).slice(0, KEEP_ITEMS);
}

export function NotificationCenter() {
  const t = useT(shellTexts);
  const { lang } = useLang();
  const navigate = useStableNavigate();
  const location = useLocation();
  const here = useRef(location);
  here.current = location;
  const [items, setItems] = useState<NotificationItem[]>([]);
  const [unread, setUnread] = useState(0);
  const [open, setOpen] = useState(false);
  const [failed, setFailed] = useState(false);
  // This build has no notification list: the bell says so and nothing polls.
  const [missing, setMissing] = useState(false);
  const missingRef = useRef(false);
  const cursor = useRef<string | null>(null);
  const loaded = useRef(false);
  const reading = useRef(false);
  const seen = useRef(new Set<string>());
  const toasts = useRef(new Map<string, () => void>());
  const box = useRef<HTMLDivElement>(null);
  const itemsRef = useRef(items);
  itemsRef.current = items;

  const markRead = useCallback(async (ids: string[] | 'all') => {
    // only items still unread here lower the count; the answer then sets it
    const newlyRead = ids === 'all' ? 0 : itemsRef.current.filter((it) => ids.includes(it.id) && !it.read).length;
    setItems((list) => list.map((it) => (ids === 'all' || ids.includes(it.id) ? { ...it, read: true } : it)));
    if (ids === 'all') setUnread(0);
    else setUnread((n) => Math.max(0, n - newlyRead));
    try {
      const res = await sendJson('/api/notifications/read', ids === 'all' ? { all: true } : { ids });
      const body = await res.json();
      if (typeof body?.unreadCount === 'number') setUnread(body.unreadCount);
    } catch {
      /* the next read corrects the count */
    }
  }, []);

  const follow = useCallback(
    async (id: string, given: unknown) => {
      toasts.current.get(id)?.();
      const marking = markRead([id]);
      const link = followableLink(given);
      if (!link) return;
      let url: URL;
      try {
        url = new URL(link, 'https://tidepost.invalid');
      } catch {
        return;
      }
      const work = url.pathname === '/dashboard' ? url.searchParams.get('work') : null;
      if (!work) {
        navigate(link);
        return;
      }
      const worksTarget = (workId: string) => {
        const params = here.current.pathname === '/works' ? new URLSearchParams(here.current.search) : new URLSearchParams();
        params.set('work', workId);
        return `/works?${params.toString()}`;
      };
      let answer: { workId?: string; switched?: boolean } | null = null;
      try {
        const res = await fetch(`/api/open/work/${encodeURIComponent(work)}`);
        answer = res.ok ? await res.json() : null;
      } catch {
        answer = null;
      }
      if (!answer) navigate(worksTarget(work));
      else if (!answer.workId) navigate('/dashboard');
      else if (answer.switched) {
        await marking;
        window.location.replace(`/works?work=${encodeURIComponent(answer.workId)}`);
      } else navigate(worksTarget(work));
    },
    [markRead, navigate],
  );

  const read = useCallback(async () => {
    if (reading.current || missingRef.current) return;
    reading.current = true;
    try {
      const q = cursor.current ? `?after=${encodeURIComponent(cursor.current)}` : '';
      const res = await fetch(`/api/notifications${q}`);
      if (notBuilt(res)) {
        missingRef.current = true;
        setMissing(true);
        return;
      }
      if (!res.ok) throw new Error(String(res.status));
      const body = await res.json();
      const fresh: NotificationItem[] = Array.isArray(body?.items) ? body.items : [];
      if (typeof body?.unreadCount === 'number') setUnread(body.unreadCount);
      const newest = fresh.reduce<string | null>((m, it) => (m === null || Date.parse(it.createdAt) > Date.parse(m) ? it.createdAt : m), cursor.current);
      cursor.current = newest ?? (typeof body?.serverTime === 'string' ? body.serverTime : cursor.current);
      if (loaded.current) {
        const arrivals = fresh
          .filter((it) => !it.read && !seen.current.has(it.id))
          .sort((a, b) => Date.parse(b.createdAt) - Date.parse(a.createdAt))
          .slice(0, MAX_TOASTS);
        for (const it of arrivals) {
          const remove = showToast({
            message: (
              <button type="button" className="toast-link" onClick={() => void follow(it.id, it.link)}>
                <strong>{it.title}</strong>
                {it.body && <span>{it.body}</span>}
              </button>
            ),
            tone: 'info',
            duration: TOAST_MS,
          });
          toasts.current.set(it.id, remove);
        }
      }
      for (const it of fresh) seen.current.add(it.id);
      setItems((old) => mergeItems(old, fresh));
      loaded.current = true;
      setFailed(false);
    } catch {
      if (!loaded.current) setFailed(true);
    } finally {
      reading.current = false;
    }
  }, [follow]);

  useEffect(() => {
    void read();
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') void read();
    }, POLL_MS);
    const onVisible = () => {
      if (document.visibilityState === 'visible') void read();
    };
    document.addEventListener('visibilitychange', onVisible);
    const offChanged = onPage('tidepost:notifications-changed', () => void read());
    const offOpen = onPage<{ id?: unknown; link?: unknown }>('tidepost:notification-open', (d) => {
      if (typeof d?.id === 'string' && d.id) void follow(d.id, d.link);
    });
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
      offChanged();
      offOpen();
    };
  }, [read, follow]);

  const close = useCallback(() => setOpen(false), []);
  useDismiss(open, box, close);

  const when = (createdAt: string) => {
    const a = ago(createdAt, Date.now());
    if (a.key === 'justNow') return t('notify.justNow');
    if (a.key === 'date') return a.date.toLocaleDateString(LANG_INFO[lang].locale);
    const single = { minutes: 'notify.minute', hours: 'notify.hour', days: 'notify.day' } as const;
    const plural = { minutes: 'notify.minutes', hours: 'notify.hours', days: 'notify.days' } as const;
    return t(a.n === 1 ? single[a.key] : plural[a.key], { n: a.n });
  };

  return (
    <div className="popover-anchor" ref={box}>
      <button
        type="button"
        className="icon-button bell"
        aria-label={t('notify.bell')}
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
      >
        <Bell size={18} />
        {unread > 0 && <span className="count-badge">{badgeText(unread)}</span>}
      </button>
      {open && (
        <div className="popover notifications" role="dialog" aria-label={t('notify.title')}>
          <div className="popover-head">
            <strong>{t('notify.title')}</strong>
            {!missing && (
              <button type="button" className="link-button" disabled={unread === 0} onClick={() => void markRead('all')}>
                <CheckCheck size={14} /> {t('notify.markAll')}
              </button>
            )}
          </div>
          {missing ? (
            <NotThereYetNote />
          ) : items.length === 0 ? (
            <div className="popover-empty">{failed ? t('notify.loadFailed') : t('notify.empty')}</div>
          ) : (
            <ul className="notification-list">
              {items.map((it) => (
                <li key={it.id}>
                  <button
                    type="button"
                    className={it.read ? 'notification' : 'notification unread'}
                    onClick={() => {
                      setOpen(false);
                      void follow(it.id, it.link);
                    }}
                  >
                    <span className="notification-title">{it.title}</span>
                    {it.body && <span className="notification-body">{it.body}</span>}
                    <span className="notification-time">{when(it.createdAt)}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
