/*
 * Turns mailbox questions (which messages are new, which folders to search, what a message holds)
 * into IMAP commands, and the answers into UIDs, names and bodies. The `Session` methods run one
 * command through `impl_` and pick the wanted responses; the free functions build on them and wrap
 * errors in a message for the user. Searches and fetches act on the folder opened last, so
 * `examine` or `select` comes first. IDLE is a small state machine in `Session::Impl`: begin, wait
 * and end share `idling`, `idle_tag` and `pending_change`. UID lists that the free functions get
 * from the server are returned in ascending order.
 */
#include "mail/wire/imap_mailbox.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "mail/wire/imap_session_state.hpp"
#include "mail/wire/imap_text.hpp"
#include "mail/wire/imap_utf7.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <span>

namespace tidepost::mail::wire::imap {

using namespace std::chrono;
using Steady = steady_clock;
using namespace detail;

namespace {

// The whole text must be one decimal number that fits 32 bits: "12a", "-1", "" and "4294967296"
// all give nullopt instead of a partial or wrapped value.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Joins the UIDs with commas in the order given, without folding runs into ranges: 3, 4, 9 becomes
// "3,4,9". An empty list gives an empty text, which IMAP does not accept as a set.
std::string uid_set(std::span<const std::uint32_t> uids) {
    std::string out;
    for (auto u : uids) {
        if (!out.empty()) out += ',';
        out += std::to_string(u);
    }
    return out;
}

// IMAP dates use these English names whatever the locale. January is at index 0, so `imap_date`
// subtracts 1 from the month number and `parse_internal_date` adds it back.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The items of one FETCH data list that we ask for; the body is moved out.
struct FetchItems {
    std::optional<std::uint32_t> uid;
    std::optional<Clock::time_point> internal_date;
    bool seen = false;
    // Stays unset when the response carried no body, which differs from a body that is present but
    // empty.
    std::optional<std::string> body;
};

// The list alternates name and value, so the loop steps by two, and `i + 1 < size` drops a last
// name that has no value. A value of an unexpected kind leaves its field unset. The list is not
// const because the body is moved out of it.
FetchItems fetch_items(std::vector<Value>& items) {
    FetchItems f;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        const std::string key = upper(items[i].text);
        auto& v = items[i + 1];
        if (key == "UID") {
            f.uid = parse_u32(v.text);
        } else if (key == "FLAGS" && v.kind == Value::Kind::List) {
            f.seen = std::any_of(v.items.begin(), v.items.end(), [](const Value& flag) { return iequals(flag.text, "\\Seen"); });
        } else if (key == "INTERNALDATE" && v.kind == Value::Kind::String) {
            f.internal_date = parse_internal_date(v.text);
        } else if ((key == "BODY[]" || key.starts_with("BODY[]<")) && v.kind == Value::Kind::String) {
            // A server labels a partial body with its starting offset, as in "BODY[]<0>", so the
            // prefix is accepted as well.
            f.body = std::move(v.text);
        }
    }
    return f;
}

// The data lists of the FETCH responses among `responses`.
std::vector<std::vector<Value>> fetch_lists(std::vector<Response>& responses) {
    std::vector<std::vector<Value>> out;
    for (auto& resp : responses) {
        if (resp.name != "FETCH") continue;
        for (auto& v : resp.data) {
            if (v.kind == Value::Kind::List) {
                // Moving spares a copy of bodies that can be large, but leaves the response's list
                // emptied. The first list in a response is the one that counts.
                out.push_back(std::move(v.items));
                break;
            }
        }
    }
    return out;
}

// The UID a FETCH response names.
std::optional<std::uint32_t> fetch_uid(const Response& r) {
    if (r.name != "FETCH") return std::nullopt;
    for (const auto& v : r.data) {
        if (v.kind != Value::Kind::List) continue;
        // Same name and value pairs as in `fetch_items`, but read without moving anything, so the
        // response keeps its body.
        for (std::size_t i = 0; i + 1 < v.items.size(); i += 2)
            if (iequals(v.items[i].text, "UID")) return parse_u32(v.items[i + 1].text);
        break;
    }
    return std::nullopt;
}

// PEEK keeps the server from setting \Seen as a side effect of the download. The answer comes back
// under the name "BODY[]", which is what `fetch_items` looks for.
constexpr std::string_view kMessageItems = "(UID FLAGS INTERNALDATE BODY.PEEK[])";

}  // namespace

// ===========================================================================
// The session's mailbox commands

Result<std::uint32_t> Session::examine(std::string_view folder) { return open_mailbox("EXAMINE", folder); }

// SELECT opens the folder for reading and writing, EXAMINE read-only; otherwise the two take the
// same path.
Result<std::uint32_t> Session::select(std::string_view folder) { return open_mailbox("SELECT", folder); }

// Returns the folder's UIDVALIDITY, or 0 when the server gave none that parses. IMAP does not use
// 0 as a real value, so callers can read it as "unknown". UIDs remembered from an earlier session
// hold only while this number is unchanged.
Result<std::uint32_t> Session::open_mailbox(std::string_view verb, std::string_view folder) {
    auto r = impl_->run(Command(verb).string(folder));
    if (!r) return std::unexpected(r.error());
    std::uint32_t validity = 0;
    for (const auto& resp : *r) {
        if (resp.name != "OK" || !istarts_with(resp.code, "UIDVALIDITY ")) continue;
        // "UIDVALIDITY " is 12 characters long, so "UIDVALIDITY 3857529045" leaves "3857529045".
        if (auto v = parse_u32(std::string_view(resp.code).substr(12))) validity = *v;
    }
    return validity;
}

// CHARSET has to stand before the criteria in a SEARCH command, and is sent just when they contain
// non-ASCII text. The numbers of several SEARCH responses are joined in the server's order, which
// need not be ascending. No SEARCH response at all gives an empty list, not an error.
Result<std::vector<std::uint32_t>> Session::uid_search(const Command& criteria) {
    Command cmd("UID SEARCH");
    if (criteria.has_non_ascii()) cmd.atom("CHARSET").atom("UTF-8");
    cmd.append(criteria);
    auto r = impl_->run(cmd);
    if (!r) return std::unexpected(r.error());
    std::vector<std::uint32_t> uids;
    for (const auto& resp : *r) {
        if (resp.name != "SEARCH") continue;
        for (const auto& v : resp.data) {
            // Servers may add a parenthesised item such as a MODSEQ after the numbers; being a
            // list, it is passed over.
            if (v.kind != Value::Kind::Atom) continue;
            if (auto n = parse_u32(v.text)) uids.push_back(*n);
        }
    }
    return uids;
}

// The server silently ignores UIDs that no longer exist, so there may be fewer lists than UIDs
// asked for. Match them by the UID inside, not by position.
Result<std::vector<std::vector<Value>>> Session::uid_fetch(std::string_view uid_set, std::string_view items) {
    auto r = impl_->run(Command("UID FETCH").atom(uid_set).atom(items));
    if (!r) return std::unexpected(r.error());
    return fetch_lists(*r);
}

Result<std::vector<ListedFolder>> Session::list(std::string_view reference, std::string_view pattern) {
    auto r = impl_->run(Command("LIST").string(reference).string(pattern));
    if (!r) return std::unexpected(r.error());
    std::vector<ListedFolder> out;
    for (const auto& resp : *r) {
        if (resp.name == "LIST" && resp.data.size() >= 3) out.push_back(listed(resp));
    }
    return out;
}

// The keep-alive is at least one second. With zero, `idle_wait` would find the renewal due on
// every pass and keep ending and restarting the IDLE without waiting.
Result<void> Session::start_idle(seconds keepalive) {
    impl_->keepalive = std::max(keepalive, seconds(1));
    return impl_->idle_begin();
}

Result<IdleOutcome> Session::wait_idle(seconds limit) { return impl_->idle_wait(limit); }

Result<void> Session::end_idle() { return impl_->idle_end(); }

// ===========================================================================
// IDLE

Result<void> Session::Impl::idle_begin() {
    // IDLE reads responses directly from the connection, so the answers of commands still under
    // way would be consumed here and lost to whoever waits for them.
    if (!sent.empty()) return std::unexpected(Error("IMAP 连接上还有命令在等回答"));
    // Kept in a member because the tagged answer to IDLE normally comes only after DONE, when
    // `idle_end` or `idle_wait` has to recognise it.
    idle_tag = new_tag();
    ++commands;
    if (auto w = write(idle_tag + " IDLE\r\n"); !w) return std::unexpected(w.error());
    for (;;) {
        auto r = read_response();
        if (!r) return std::unexpected(r.error());
        // The "+" continuation is the server's sign that it is now idling.
        if (r->kind == Response::Kind::Continuation) break;
        // A tagged answer before the continuation means the command is already over. Even OK is an
        // error here, since no IDLE is running.
        if (r->kind == Response::Kind::Tagged && r->tag == idle_tag) {
            if (r->name == "OK") return std::unexpected(Error("IMAP 服务器没有进入 IDLE"));
            return std::unexpected(Error(refusal(*r)));
        }
        // Mailbox data that arrives before the continuation is noted for the next `idle_wait`,
        // which would otherwise sleep through it.
        if (r->kind == Response::Kind::Untagged && !r->is_status()) pending_change = true;
    }
    // Set only after the continuation, so after a failed start `idle_end` does not send a stray
    // DONE.
    idling = true;
    idle_started = Steady::now();
    return {};
}

// Does nothing when no IDLE is running, so it may be called again or after a failure. `idling` is
// cleared before the write, so a failed DONE is not sent a second time. Reading on to the tagged
// answer leaves the connection ready for the next command.
Result<void> Session::Impl::idle_end() {
    if (!idling) return {};
    idling = false;
    if (auto w = write("DONE\r\n"); !w) return std::unexpected(w.error());
    for (;;) {
        auto r = read_response();
        if (!r) return std::unexpected(r.error());
        if (r->kind == Response::Kind::Tagged && r->tag == idle_tag) {
            if (r->name == "OK") return {};
            return std::unexpected(Error(refusal(*r)));
        }
        // A change the server reported while the IDLE was ending counts.
        if (r->kind == Response::Kind::Untagged && !r->is_status()) pending_change = true;
    }
}

// Waits for a mailbox change for up to `limit`. Whatever the outcome, the IDLE is over on return,
// except when an error comes from the check just below, where none was running; to wait again,
// call `start_idle` first.
Result<IdleOutcome> Session::Impl::idle_wait(seconds limit) {
    if (!idling) return std::unexpected(Error("IMAP 连接不在 IDLE 中"));
    const auto deadline = Steady::now() + limit;
    // A change noted while the IDLE was starting counts at once: the loop is skipped and the IDLE
    // ended. The exchange clears the flag so the same change is not reported twice.
    bool changed = std::exchange(pending_change, false);
    while (!changed) {
        // Lines already received are handled before the clock is looked at, so a change in the
        // buffer is reported even when `limit` has just run out.
        if (!has_line()) {
            auto now = Steady::now();
            if (now >= deadline) break;
            if (now - idle_started >= keepalive) {  // renew a long IDLE before the server drops it
                if (auto e = idle_end(); !e) return std::unexpected(e.error());
                if (auto b = idle_begin(); !b) return std::unexpected(b.error());
                // Changes that arrived during the switch from the old IDLE to the new one were
                // noted by `idle_end` or `idle_begin`.
                changed = std::exchange(pending_change, false);
                continue;
            }
            // short slices, each waiting at most the time left
            auto slice = std::min<Steady::duration>({deadline - now, seconds(1), keepalive - (now - idle_started)});
            // The checks above make every part of the slice positive. With 0.4 s left to the
            // deadline and 20 s to the renewal, it is 0.4 s.
            auto n = fill(now + slice);
            if (!n) {
                // A slice running out is the normal case and leads back to the checks above; it is
                // an error only once the job's own deadline has passed. Any real failure clears
                // `idling`, so no DONE is written to a broken connection.
                if (n.error().timed_out() && !(stop && Steady::now() >= stop->deadline)) continue;
                idling = false;
                return std::unexpected(n.error());
            }
            // Zero bytes means the server closed the connection. If it said BYE before, that text
            // becomes the cause.
            if (*n == 0) {
                idling = false;
                return std::unexpected(bye_seen ? Error("IMAP 服务器断开了连接", bye_text) : closed_error());
            }
            // The new bytes may hold just part of a line, so `has_line` decides again.
            continue;
        }
        auto r = read_response();
        if (!r) {
            idling = false;
            return std::unexpected(r.error());
        }
        if (r->kind == Response::Kind::Untagged) {
            if (r->name == "BYE") {
                idling = false;
                return std::unexpected(Error("IMAP 服务器结束了连接", bye_text));
            }
            if (!r->is_status()) changed = true;  // "* OK Still here" and the like are keep-alives
        } else if (r->kind == Response::Kind::Tagged && r->tag == idle_tag) {
            // Clearing the flag turns the `idle_end` below into a no-op. An OK is reported as a
            // change even though no mailbox data came, so the caller looks at the folder again.
            idling = false;  // the server ended the IDLE itself
            if (r->name != "OK") return std::unexpected(Error(refusal(*r)));
            changed = true;
        }
    }
    if (auto e = idle_end(); !e) return std::unexpected(e.error());
    // A message that arrives just as the time runs out is seen by `idle_end`, and turns the result
    // from TimedOut into Changed.
    if (std::exchange(pending_change, false)) changed = true;
    return changed ? IdleOutcome::Changed : IdleOutcome::TimedOut;
}

// ===========================================================================
// Operations

Result<std::string> verify(const ImapConfig& cfg) {
    // Tests the settings as far as opening INBOX, with EXAMINE so that nothing in the mailbox
    // changes. The logout result is ignored because the check has passed by then.
    auto start = Steady::now();
    auto s = connect(cfg);
    if (!s) return std::unexpected(s.error());
    auto connected = Steady::now();
    auto opened = s->examine("INBOX");
    if (!opened) return std::unexpected(Error::wrap("打不开收件箱", opened.error()));
    auto examined = Steady::now();
    (void)s->logout();
    // Logged only when connecting or opening took at least a second.
    if (connected - start >= seconds(1) || examined - connected >= seconds(1)) {
        core::logging::write("[IMAP] 验证连接 {} ms（TCP/TLS/登录），打开收件箱 {} ms", ms_text(connected - start),
                       ms_text(examined - connected));
    }
    return s->login_name();
}

// The folder goes to the server under the name given; the readable form serves the error message
// alone.
Result<std::uint32_t> open_folder(Session& s, std::string_view folder) {
    auto r = s.examine(folder);
    if (!r) return std::unexpected(Error::wrap(fmt::format("打不开文件夹 {}", folder_display_name(folder)), r.error()));
    return *r;
}

Result<std::uint32_t> select_inbox(Session& s) {
    auto r = s.select("INBOX");
    if (!r) return std::unexpected(Error::wrap("打不开文件夹 INBOX", r.error()));
    return *r;
}

Result<std::vector<std::uint32_t>> all_uids(Session& s) {
    auto r = s.uid_search(Command("").atom("ALL"));
    if (!r) return std::unexpected(Error::wrap("列出邮件失败", r.error()));
    return sorted(std::move(*r));
}

// With `last` 0, nothing has been seen yet, and the `limit` highest UIDs are returned: 2, 5, 8,
// 11, 14 with limit 3 gives 8, 11, 14. Otherwise every UID above `last` is returned and `limit`
// plays no part.
Result<std::vector<std::uint32_t>> new_uids(Session& s, std::uint32_t last, std::size_t limit) {
    if (last == 0) {
        auto all = all_uids(s);
        if (!all) return all;
        if (all->size() > limit) all->erase(all->begin(), all->end() - static_cast<std::ptrdiff_t>(limit));
        return all;
    }
    // Also keeps `last + 1` below from wrapping round to 0.
    if (last == UINT32_MAX) return std::vector<std::uint32_t>{};  // no UID can be higher
    auto r = s.uid_search(Command("").atom("UID").atom(fmt::format("{}:*", last + 1)));
    if (!r) return std::unexpected(Error::wrap("查新邮件失败", r.error()));
    // In IMAP "41:*" covers the highest UID even when that is below 41, as a range may run
    // backwards. With `last` 40 and nothing new, the server still answers 40, and `newer_than`
    // removes it.
    return sorted(newer_than(*r, last));
}

std::vector<std::uint32_t> newer_than(const std::vector<std::uint32_t>& uids, std::uint32_t last) {
    std::vector<std::uint32_t> out;
    std::copy_if(uids.begin(), uids.end(), std::back_inserter(out), [&](std::uint32_t u) { return u > last; });
    return out;
}

// Gives the UTC calendar day in the form SEARCH expects, such as "05-Mar-2024". `floor` rounds
// down for times before 1970 too.
std::string imap_date(Clock::time_point t) {
    year_month_day ymd{floor<days>(t)};
    return fmt::format("{:02}-{}-{:04}", static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<int>(ymd.year()));
}

// Reads a date such as "17-Jul-1996 02:44:25 -0700" and returns it in UTC, here 09:44:25. A
// one-digit day is padded with a space, hence the skipping at the start. Text that does not fit
// the form gives nullopt.
std::optional<Clock::time_point> parse_internal_date(std::string_view text) {
    auto b = text.find_first_not_of(' ');
    if (b == std::string_view::npos) return std::nullopt;
    text.remove_prefix(b);
    auto d1 = text.find('-');
    // The month takes three letters, so the second dash is four places after the first. The length
    // check also keeps the later `substr` calls within the text.
    if (d1 == std::string_view::npos || d1 + 4 >= text.size() || text[d1 + 4] != '-') return std::nullopt;
    auto day_v = parse_u32(text.substr(0, d1));
    std::string_view mon = text.substr(d1 + 1, 3);
    auto mi = std::find_if(kMonths.begin(), kMonths.end(), [&](std::string_view m) { return iequals(m, mon); });
    if (!day_v || mi == kMonths.end()) return std::nullopt;
    std::string_view rest = text.substr(d1 + 5);  // "1996 02:44:25 -0700"
    // Positions are counted from the year: a space at 4, colons at 7 and 10, seconds at 11 and 12,
    // so at least 13 characters.
    if (rest.size() < 13 || rest[4] != ' ' || rest[7] != ':' || rest[10] != ':') return std::nullopt;
    auto y = parse_u32(rest.substr(0, 4));
    auto hh = parse_u32(rest.substr(5, 2));
    auto mm = parse_u32(rest.substr(8, 2));
    auto ss = parse_u32(rest.substr(11, 2));
    // Second 60 is let through for leap seconds and rolls over into the next minute.
    if (!y || !hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
    year_month_day ymd{year{static_cast<int>(*y)}, month{static_cast<unsigned>(mi - kMonths.begin() + 1)}, day{*day_v}};
    // Rejects days that the month does not have, such as 30 February.
    if (!ymd.ok()) return std::nullopt;
    auto t = sys_days(ymd) + hours(*hh) + minutes(*mm) + seconds(*ss);
    std::string_view zone = rest.substr(13);
    while (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
    // Without a numeric zone the time is taken as UTC.
    if (zone.size() >= 5 && (zone[0] == '+' || zone[0] == '-')) {
        auto zh = parse_u32(zone.substr(1, 2));
        auto zm = parse_u32(zone.substr(3, 2));
        if (!zh || !zm) return std::nullopt;
        auto offset = hours(*zh) + minutes(*zm);
        // A zone east of UTC is ahead of it, so its offset is subtracted, and a western one added:
        // 02:44 at -0700 is 09:44 UTC.
        t = zone[0] == '+' ? t - offset : t + offset;
    }
    return time_point_cast<Clock::duration>(t);
}

// SINCE compares whole dates and ignores time and zone, so the search starts a day early to miss
// nothing near the edge: for 10 March 08:00 UTC it asks for 09-Mar. The result can therefore hold
// messages older than `instant`.
Result<std::vector<std::uint32_t>> uids_since(Session& s, Clock::time_point instant) {
    auto r = s.uid_search(Command("").atom("SINCE").atom(imap_date(instant - hours(24))));
    if (!r) return std::unexpected(Error::wrap("按日期列出邮件失败", r.error()));
    return sorted(std::move(*r));
}

namespace {
// Up to this many messages, a folder whose last week is short of the window
// has its dates read whole.
constexpr std::size_t kDatesAtOnce = 2000;
}  // namespace

// Picks the `limit` messages that arrived last, judged by date because a message copied or moved
// into a folder gets a high UID however old it is. The result is in UID order, not by date. When
// everything fits, the server is not asked.
Result<std::vector<std::uint32_t>> newest_uids(Session& s, const std::vector<std::uint32_t>& all, std::size_t limit,
                                               Clock::time_point now) {
    if (all.size() <= limit) return sorted(all);
    if (limit == 0) return std::vector<std::uint32_t>{};
    // The window lies among the messages since some date; a few searches
    // find a span that holds it without reading the dates of the whole folder.
    std::vector<std::uint32_t> pool;
    // The first span with at least `limit` messages is enough, since those outside it are older.
    // With limit 500, 120 messages in the last week and 640 in 30 days, the pool is the 640 and
    // the sort below cuts it to 500.
    for (int days : {7, 30, 182, 730}) {
        auto since = uids_since(s, now - days * hours(24));
        if (!since) return std::unexpected(since.error());
        if (since->size() >= limit) {
            pool = std::move(*since);
            break;
        }
        // Past the first week a small folder's dates come sooner in one
        // read than after the wider searches: each costs the server a pass
        // over the whole folder.
        if (all.size() <= kDatesAtOnce) break;
    }
    // No span held enough, or the folder is small: the dates of the whole folder are read.
    if (pool.empty()) pool = all;
    auto dates = internal_dates(s, pool);
    if (!dates) return std::unexpected(dates.error());
    std::map<std::uint32_t, Clock::time_point> when(dates->begin(), dates->end());
    // Newest first: by arrival, then by UID; a message without a date counts as oldest.
    auto newer = [&](std::uint32_t a, std::uint32_t b) {
        auto da = when.find(a), db = when.find(b);
        const bool ha = da != when.end(), hb = db != when.end();
        if (ha != hb) return ha;
        if (ha && da->second != db->second) return da->second > db->second;
        return a > b;
    };
    std::sort(pool.begin(), pool.end(), newer);
    // Equal UIDs end up side by side because the order ends with the UID. They are dropped before
    // the cut, so a duplicate does not take a place in the window.
    pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
    if (pool.size() > limit) pool.resize(limit);
    return sorted(std::move(pool));
}

// Sends and waits in one step. An empty list returns early because a FETCH needs at least one UID.
Result<std::vector<FetchedMessage>> fetch_messages(Session& s, const std::vector<std::uint32_t>& uids) {
    if (uids.empty()) return std::vector<FetchedMessage>{};
    auto sent = send_fetch(s, uids);
    if (!sent) return std::unexpected(sent.error());
    return fetch_answer(s, *sent);
}

// Sends the FETCH without waiting for the bodies, so other commands can follow on the connection.
// The returned tag must go to `fetch_answer` on the same session.
Result<SentFetch> send_fetch(Session& s, const std::vector<std::uint32_t>& uids) {
    // Shared with the claim below, which is handed to the session and may outlive this call.
    // Sorted because the claim uses a binary search.
    auto asked = std::make_shared<std::vector<std::uint32_t>>(uids);
    std::sort(asked->begin(), asked->end());
    // Untagged FETCH responses do not say which command they answer, so the UID decides. One
    // without a UID, such as an unasked flag update, is not claimed.
    auto claim = [asked](const Response& r) {
        auto uid = fetch_uid(r);
        return uid && std::binary_search(asked->begin(), asked->end(), *uid);
    };
    auto tag = s.send(Command("UID FETCH").atom(uid_set(uids)).atom(kMessageItems), claim);
    if (!tag) return std::unexpected(Error::wrap("下载邮件失败", tag.error()));
    return SentFetch{uids, std::move(*tag)};
}

Result<std::vector<FetchedMessage>> fetch_answer(Session& s, const SentFetch& sent) {
    auto r = s.answer(sent.tag);
    if (!r) return std::unexpected(Error::wrap("下载邮件失败", r.error()));
    std::vector<FetchedMessage> out;
    for (auto& items : fetch_lists(*r)) {
        auto f = fetch_items(items);
        // Responses without a body, such as flag updates, are not messages. The result may
        // therefore be shorter than the list asked for, and it follows the server's order.
        if (!f.uid || !f.body) continue;
        out.push_back(FetchedMessage{*f.uid, std::move(*f.body), f.internal_date, f.seen});
    }
    return out;
}

Result<std::vector<std::pair<std::uint32_t, Clock::time_point>>> internal_dates(Session& s, const std::vector<std::uint32_t>& uids) {
    std::vector<std::pair<std::uint32_t, Clock::time_point>> out;
    // Asking for 500 UIDs at a time limits the length of a command: 1200 UIDs go out as 500, 500
    // and 200. Messages without a readable date are left out, and one failed part fails the whole
    // call.
    for (std::size_t at = 0; at < uids.size(); at += 500) {
        auto chunk = std::span(uids).subspan(at, std::min<std::size_t>(500, uids.size() - at));
        auto r = s.uid_fetch(uid_set(chunk), "(UID INTERNALDATE)");
        if (!r) return std::unexpected(Error::wrap("查邮件收到时间失败", r.error()));
        for (auto& items : *r) {
            auto f = fetch_items(items);
            if (f.uid && f.internal_date) out.emplace_back(*f.uid, *f.internal_date);
        }
    }
    return out;
}

// A LIST response holds the attributes, the hierarchy delimiter and the name, in that order. With
// fewer values the name stays empty, which `Session::list` rules out beforehand.
ListedFolder listed(const Response& r) {
    ListedFolder f;
    if (r.data.size() >= 3) f.name = r.data[2].text;
    if (!r.data.empty() && r.data[0].kind == Value::Kind::List) {
        for (const auto& a : r.data[0].items) {
            if (iequals(a.text, "\\Noselect")) f.attributes.push_back("\\Noselect");
            else if (iequals(a.text, "\\Noinferiors") || iequals(a.text, "\\Marked") || iequals(a.text, "\\Unmarked"))
                f.attributes.emplace_back();
            else f.attributes.push_back(a.text);
        }
    }
    return f;
}

// Orders folders for searching: INBOX, \All, \Trash, \Junk, ordinary ones, then \Sent and \Drafts.
// With an \All folder the last two groups are dropped, as it normally holds their messages too,
// while trash and junk are often kept out of it.
std::vector<std::string> order_folders(const std::vector<ListedFolder>& folders) {
    auto has = [](const ListedFolder& f, std::string_view attr) {
        return std::any_of(f.attributes.begin(), f.attributes.end(), [&](const std::string& a) { return iequals(a, attr); });
    };
    auto rank = [&](const ListedFolder& f) {
        if (iequals(f.name, "INBOX")) return 0;
        if (f.attributes.empty()) return 4;
        if (has(f, "\\All")) return 1;
        if (has(f, "\\Trash")) return 2;
        if (has(f, "\\Junk")) return 3;
        if (has(f, "\\Sent") || has(f, "\\Drafts")) return 5;
        return 4;
    };
    std::vector<std::pair<int, std::string>> ranked;
    for (const auto& f : folders) {
        // These folders cannot be opened, so searching them would fail.
        if (has(f, "\\Noselect") || has(f, "\\NonExistent")) continue;
        ranked.emplace_back(rank(f), f.name);
    }
    // INBOX exists on every IMAP server, so it is added when the listing lacks it. The sort below
    // brings it to the front.
    if (std::none_of(ranked.begin(), ranked.end(), [](const auto& p) { return p.first == 0; })) ranked.emplace_back(0, "INBOX");
    if (std::any_of(ranked.begin(), ranked.end(), [](const auto& p) { return p.first == 1; })) {
        std::erase_if(ranked, [](const auto& p) { return p.first > 3; });
    }
    // A stable sort keeps the server's order among folders of equal rank.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& p : ranked) out.push_back(std::move(p.second));
    return out;
}

Result<std::vector<std::string>> search_folders(Session& s) {
    // "*" matches across hierarchy levels, so nested folders are listed too.
    auto r = s.list("", "*");
    if (!r) return std::unexpected(Error::wrap("列出文件夹失败", r.error()));
    return order_folders(*r);
}

// Moves preferred folders up behind INBOX, in the order of `preferred`; the rest keep their order.
// Folders INBOX, A, B, C with C, A preferred give INBOX, C, A, B. Preferred names that are not in
// `folders` are ignored, so nothing is added or lost.
std::vector<std::string> prefer_folders(const std::vector<std::string>& folders, const std::vector<std::string>& preferred) {
    std::vector<std::string> inbox, others;
    std::vector<std::pair<std::size_t, std::string>> chosen;
    for (const auto& f : folders) {
        if (iequals(f, "INBOX")) {
            inbox.push_back(f);
            continue;
        }
        auto it = std::find(preferred.begin(), preferred.end(), f);
        if (it != preferred.end()) chosen.emplace_back(static_cast<std::size_t>(it - preferred.begin()), f);
        else others.push_back(f);
    }
    std::stable_sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& c : chosen) inbox.push_back(std::move(c.second));
    inbox.insert(inbox.end(), others.begin(), others.end());
    return inbox;
}

std::optional<Command> message_ids_query(const std::vector<std::string>& ids) {
    std::vector<std::string_view> kept;
    for (const auto& id : ids) {
        auto t = core::util::trim(id);
        // A line break cannot stand in a quoted IMAP string, and an empty value would match every
        // message that has the header at all.
        if (t.empty() || t.find_first_of("\r\n") != std::string_view::npos) continue;
        kept.push_back(t);
    }
    if (kept.empty()) return std::nullopt;
    Command criteria("");
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // IMAP's OR is a prefix with exactly two operands, so n ids need n - 1 of them: for a, b,
        // c the criteria read OR a OR b c. HEADER matches substrings, so a hit need not be an
        // exact one.
        if (i + 1 < kept.size()) criteria.atom("OR");
        criteria.atom("HEADER").atom("Message-ID").string(kept[i]);
    }
    return criteria;
}

// Searches ten ids at a time, which keeps the nesting of ORs to nine: 25 ids take three searches.
// The set removes messages found more than once and puts the UIDs in order. The result does not
// tell which id matched.
Result<std::vector<std::uint32_t>> uids_by_message_ids(Session& s, const std::vector<std::string>& ids) {
    std::set<std::uint32_t> found;
    for (std::size_t at = 0; at < ids.size(); at += 10) {
        std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                       ids.begin() + static_cast<std::ptrdiff_t>(std::min(at + 10, ids.size())));
        auto criteria = message_ids_query(chunk);
        // A group without a usable id is skipped, as a search without criteria would not be valid.
        if (!criteria) continue;
        auto r = s.uid_search(*criteria);
        if (!r) return std::unexpected(Error::wrap("按 Message-ID 找邮件失败", r.error()));
        found.insert(r->begin(), r->end());
    }
    return std::vector<std::uint32_t>(found.begin(), found.end());
}

}  // namespace tidepost::mail::wire::imap
