// The member accounts of the messaging tab: one sub-tab per platform with how
// many members are bound, a filter and a search, each member's status, and
// binding (a Cairn nickname picked from the directory; an IM account looked
// up by e-mail or mobile number), unbinding after a question that says where
// the member's messages go next, and automatic matching with its report. In a
// personal space it is the user's own accounts ("我的账号").

import { useState } from 'react';
import { useT } from '../../frame/i18n';
import { integrationsTexts } from '../../texts/integrations';
import { confirm } from '../../widgets/confirm';
import { integrationsApi } from './api';
import {
  afterUnbind,
  boundCount,
  boundOn,
  cairnState,
  countOf,
  ImProvider,
  LOOKUPS,
  Member,
  MemberFilter,
  memberStatus,
  Provider,
  PROVIDERS,
  readSkipped,
  shownMembers,
  skippedShown,
  usableProviders,
} from './model';
import { useOnce } from './once';

type T = ReturnType<typeof useT<typeof integrationsTexts.zh>>;
type Say = (text: string, tone?: 'error' | 'success') => void;
type Report = { head: string; skipped: { name: string; reason: string }[]; more: number };

export interface MembersProps {
  configuration: Record<string, unknown>;
  members: Member[];
  owners: Set<string>;
  personal: boolean;
  say: Say;
  reload: () => Promise<void>;
}

const FILTERS: MemberFilter[] = ['all', 'owners', 'unbound', 'departed'];
const filterText = { all: 'filterAll', owners: 'filterOwners', unbound: 'filterUnbound', departed: 'filterDeparted' } as const;

export function Members(p: MembersProps) {
  const t = useT(integrationsTexts) as T;
  const usable = usableProviders(p.configuration);
  const [provider, setProvider] = useState<Provider>(() => PROVIDERS.find((x) => usable.has(x)) ?? 'cairn');
  const [filter, setFilter] = useState<MemberFilter>('all');
  const [q, setQ] = useState('');
  const [report, setReport] = useState<Report | null>(null);
  const { once, busy } = useOnce();
  const emailFallback = p.configuration.emailFallbackEnabled !== false;
  const directory = (p.configuration.platform as Record<string, unknown> | undefined)?.directoryConfigured === true;
  const nameOf = (id: string) => p.members.find((m) => m.id === id)?.name ?? id;
  const fail = (a: { status: number; error: string | null }, fallback: string) => p.say(a.status === 0 ? t('network') : (a.error ?? fallback));

  const autoMatch = () =>
    once(`auto:${provider}`, async () => {
      const a = provider === 'cairn' ? await integrationsApi.autoBind() : await integrationsApi.autoMatch(provider);
      if (!a.ok) return fail(a, t('autoFailed'));
      const bound = countOf(a.data.bound);
      const departed = countOf(a.data.departed);
      const head = provider === 'cairn' ? t('autoBound', { count: bound }) + (departed ? t('autoDeparted', { count: departed }) : '') : t('autoByEmail', { count: bound });
      const { shown, more } = skippedShown(readSkipped(a.data.skipped));
      setReport({ head, skipped: shown.map((s) => ({ name: nameOf(s.profileId), reason: s.reason })), more });
      await p.reload();
    });

  const shown = p.personal ? p.members : shownMembers(p.members, provider, filter, q, p.owners);
  const providerUsable = usable.has(provider);
  return (
    <section className="im-members" aria-labelledby="im-members-title">
      <h2 id="im-members-title">{p.personal ? t('myAccount') : t('membersTitle')}</h2>
      <div className="integrations-tabs" role="tablist">
        {PROVIDERS.map((x) => {
          const c = boundCount(p.members, x);
          return (
            <button key={x} type="button" role="tab" aria-selected={provider === x} className={`chip${provider === x ? ' active' : ''}`} onClick={() => { setProvider(x); setReport(null); }}>
              {t(x)} <span className="muted">{usable.has(x) ? t('membersCount', { bound: c.bound, total: c.total }) : t('notConnected')}</span>
            </button>
          );
        })}
      </div>
      {provider === 'cairn' && !directory && <div className="banner banner-info">{t('noDirectory')}</div>}
      {!p.personal && (
        <div className="im-members-tools">
          <select aria-label={t('filterAll')} value={filter} onChange={(e) => setFilter(e.target.value as MemberFilter)}>
            {FILTERS.map((f) => (
              <option key={f} value={f}>
                {t(filterText[f])}
              </option>
            ))}
          </select>
          <input type="search" placeholder={t('memberSearch')} aria-label={t('memberSearch')} value={q} onChange={(e) => setQ(e.target.value)} />
          {providerUsable && (provider !== 'cairn' || directory) && (
            <button type="button" className="button" disabled={busy.has(`auto:${provider}`)} onClick={() => void autoMatch()}>
              {provider === 'cairn' ? t('autoBind') : t('autoMatch')}
            </button>
          )}
        </div>
      )}
      {report && (
        <div className="inline-success im-report" role="status">
          <p>{report.head}</p>
          {report.skipped.length > 0 && (
            <ul>
              {report.skipped.map((s, i) => (
                <li key={i}>
                  {s.name}
                  {s.reason && `：${s.reason}`}
                </li>
              ))}
            </ul>
          )}
          {report.more > 0 && <p>{t('moreUnbound', { count: report.more })}</p>}
        </div>
      )}
      {shown.length === 0 && <p className="muted">{t('noMembers')}</p>}
      <ul className="im-member-list">
        {shown.map((m) => (
          <MemberRow key={m.id} m={m} provider={provider} usable={providerUsable} directory={directory} t={t} {...p} emailFallback={emailFallback} once={once} busy={busy} fail={fail} />
        ))}
      </ul>
    </section>
  );
}

function MemberRow({
  m,
  provider,
  usable: providerUsable,
  directory,
  t,
  configuration,
  owners,
  say,
  reload,
  emailFallback,
  once,
  busy,
  fail,
}: MembersProps & {
  m: Member;
  provider: Provider;
  usable: boolean;
  directory: boolean;
  t: T;
  emailFallback: boolean;
  once: (key: string, fn: () => Promise<void>) => Promise<void>;
  busy: ReadonlySet<string>;
  fail: (a: { status: number; error: string | null }, fallback: string) => void;
}) {
  const [binding, setBinding] = useState(false);
  const usable = usableProviders(configuration);
  const bound = boundOn(m, provider);
  const key = `${provider}:${m.id}`;

  let status: string;
  if (provider === 'cairn') {
    const s = memberStatus(cairnState(m, owners, usable, emailFallback));
    status = s.platform ? t('unboundVia', { platform: t(s.platform as Provider) }) : t(s.key as 'boundManual');
  } else {
    const a = m.accounts[provider];
    status = a ? t('accountBound', { value: a.value || a.matchedBy }) : t('accountUnbound');
  }

  const unbind = () =>
    once(key, async () => {
      const next = afterUnbind(m, provider, usable, emailFallback);
      const message = next === null ? t('unbindNothing', { name: m.name }) : next === 'email' ? t('unbindEmail', { name: m.name }) : t('unbindVia', { name: m.name, platform: t(next.platform) });
      if (!(await confirm({ message, action: t('unbind'), danger: true }))) return;
      const a = provider === 'cairn' ? await integrationsApi.bindCairn(configuration, [{ profileId: m.id, cairnName: '' }]) : await integrationsApi.unbindAccount(provider, m.id);
      if (!a.ok) return fail(a, t('bindFailed'));
      say(t('unboundDone'), 'success');
      await reload();
    });

  return (
    <li className="im-member-row" data-member={m.id}>
      <div className="im-member-main">
        <strong>{m.name}</strong> <span className="muted">{m.email}</span>
        <div className={`im-member-status${bound ? ' bound' : ''}`}>{status}</div>
      </div>
      {providerUsable && (
        <div className="im-member-actions">
          {bound ? (
            <button type="button" className="button small" disabled={busy.has(key)} onClick={() => void unbind()}>
              {t('unbind')}
            </button>
          ) : (
            (provider !== 'cairn' || directory) && (
              <button type="button" className="button small" aria-expanded={binding} onClick={() => setBinding((b) => !b)}>
                {t('bind')}
              </button>
            )
          )}
        </div>
      )}
      {binding && !bound && (
        <BindForm
          m={m}
          provider={provider}
          t={t}
          configuration={configuration}
          busy={busy.has(key)}
          run={(fn) => once(key, fn)}
          done={async () => {
            setBinding(false);
            say(t('boundDone'), 'success');
            await reload();
          }}
          fail={fail}
        />
      )}
    </li>
  );
}

/** Binding one member: a directory search for a Cairn nickname, or a lookup by e-mail or mobile number. */
function BindForm({
  m,
  provider,
  t,
  configuration,
  busy,
  run,
  done,
  fail,
}: {
  m: Member;
  provider: Provider;
  t: T;
  configuration: Record<string, unknown>;
  busy: boolean;
  run: (fn: () => Promise<void>) => Promise<void>;
  done: () => Promise<void>;
  fail: (a: { status: number; error: string | null }, fallback: string) => void;
}) {
  const ways = provider === 'cairn' ? [] : LOOKUPS[provider as ImProvider];
  const [by, setBy] = useState<'email' | 'mobile'>(ways[0] ?? 'email');
  const [value, setValue] = useState(provider !== 'cairn' && ways[0] === 'email' ? m.email : '');
  const [found, setFound] = useState<{ name: string; email: string }[] | null>(null);
  const [problem, setProblem] = useState<string | null>(null);

  const search = () =>
    run(async () => {
      const a = await integrationsApi.directory('member', value.trim());
      if (!a.ok) return fail(a, t('bindFailed'));
      const list = Array.isArray(a.data.entries) ? a.data.entries : Array.isArray(a.data.items) ? a.data.items : [];
      setFound(
        list
          .map((x) => (x && typeof x === 'object' ? (x as Record<string, unknown>) : {}))
          .filter((x) => typeof x.name === 'string' && x.name)
          .map((x) => ({ name: x.name as string, email: typeof x.email === 'string' ? x.email : '' })),
      );
    });
  const bindCairn = (name: string) =>
    run(async () => {
      const a = await integrationsApi.bindCairn(configuration, [{ profileId: m.id, cairnName: name }]);
      if (!a.ok) return fail(a, t('bindFailed'));
      const errors = Array.isArray(a.data.bindingErrors) ? (a.data.bindingErrors as Record<string, unknown>[]) : [];
      if (errors.length) return setProblem(typeof errors[0].error === 'string' ? errors[0].error : t('bindFailed'));
      await done();
    });
  const bindAccount = () =>
    run(async () => {
      if (!value.trim()) return setProblem(t('valueRequired', { by: by === 'email' ? t('byEmail') : t('byMobile') }));
      setProblem(null);
      const a = await integrationsApi.bindAccount({ provider, profileId: m.id, by, value: value.trim() });
      if (!a.ok) return setProblem(a.status === 0 ? t('network') : (a.error ?? t('bindFailed')));
      await done();
    });

  return (
    <div className="im-bind">
      {provider === 'cairn' ? (
        <>
          <input type="search" aria-label={t('cairnSearch')} placeholder={t('cairnSearch')} value={value} onChange={(e) => setValue(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && void search()} />
          <button type="button" className="button small" disabled={busy} onClick={() => void search()}>
            {t('search')}
          </button>
          {found && found.length === 0 && <p className="muted">{t('noMatches')}</p>}
          {found && found.length > 0 && (
            <ul className="im-bind-found">
              {found.map((f) => (
                <li key={f.name}>
                  <button type="button" className="link-button" disabled={busy} onClick={() => void bindCairn(f.name)}>
                    {f.name}
                  </button>{' '}
                  <span className="muted">{f.email}</span>
                </li>
              ))}
            </ul>
          )}
        </>
      ) : (
        <>
          {ways.length > 1 ? (
            <select aria-label={t('lookup')} value={by} onChange={(e) => setBy(e.target.value as 'email' | 'mobile')}>
              {ways.map((w) => (
                <option key={w} value={w}>
                  {w === 'email' ? t('byEmail') : t('byMobile')}
                </option>
              ))}
            </select>
          ) : (
            <span className="muted">{t('byMobile')}</span>
          )}
          <input aria-label={by === 'email' ? t('byEmail') : t('byMobile')} inputMode={by === 'mobile' ? 'tel' : 'email'} value={value} onChange={(e) => setValue(e.target.value)} />
          <button type="button" className="button small primary" disabled={busy} onClick={() => void bindAccount()}>
            {t('lookup')}
          </button>
        </>
      )}
      {problem && (
        <div className="inline-error" role="alert">
          {problem}
        </div>
      )}
    </div>
  );
}
