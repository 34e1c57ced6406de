/*
 * Gathers changes in one pending record and hands them on in batches. Stream events enter it
 * through change; poll fills it by comparing the server's newest rows with the last snapshot, and
 * turn polls only while no stream is live. deliver empties the record into one page event and the
 * desktop notifications, and a ring of handled ids keeps a reminder that both ways found from
 * being shown twice. run drives all this by waiting for a message or the deadline. No method takes
 * a lock, so one thread must make all the calls.
 */
#include "feed/watcher.hpp"

#include "account/remote.hpp"
#include "account/shell.hpp"
#include "core/logging.hpp"
#include "core/unread.hpp"
#include "core/util.hpp"
#include "feed/notifications.hpp"
#include "mail/sync_fence.hpp"
#include "server/session.hpp"

#include <algorithm>

namespace tidepost::feed::watcher {

using nlohmann::json;

namespace {

constexpr std::size_t kNewest = 5;
constexpr std::string_view kReminder = "work_reminder";
constexpr std::string_view kRowColumns = "id,kind,title,body,link,read_at";

// The pointer refers into the row and is good only while the row lives unchanged.
const std::string* text_member(const json& row, const char* name) {
    auto it = row.find(name);
    return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool is_null_or_absent(const json& row, const char* name) {
    auto it = row.find(name);
    return it == row.end() || it->is_null();
}

// A control character of ASCII or of the C1 range (U+0080..U+009F).
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Without the cast, bytes above 0x7f could be negative where char is signed and would pass
        // for control characters.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // C1 characters are two bytes in UTF-8: 0xc2, then 0x80 to 0x9f. A no-break space (0xc2
        // 0xa0) therefore passes.
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f &&
            static_cast<unsigned char>(s[i + 1]) >= 0x80)
            return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> in_app_link(const json& value) {
    if (!value.is_string()) return std::nullopt;
    auto link = core::util::trim(value.get_ref<const std::string&>());
    // An address beginning with two slashes names another host, so "//a.b/c" is refused while
    // "/works/1" passes.
    if (link.empty() || link.front() != '/' || link.starts_with("//")) return std::nullopt;
    if (link.find('\\') != std::string_view::npos || has_control(link)) return std::nullopt;
    return std::string(link);
}

std::string mark_of(const json& row, const std::vector<std::string>& keys) {
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The bar is written for empty values too: an unread notification n1 gives "n1|" and a
        // read one "n1|T", so reading it changes the mark.
        if (i) out.push_back('|');
        if (const auto* v = text_member(row, keys[i].c_str())) out += *v;
    }
    return out;
}

// w_ is declared before next_poll_ and so is filled first; with the members swapped, the clock
// would be called before it is set.
Watcher::Watcher(World world) : w_(std::move(world)), next_poll_(w_.now()) {}

std::optional<Clock::time_point> Watcher::deadline() const {
    std::optional<Clock::time_point> at = debounce_;
    // While live the poll time is left out, so with nothing collected the wait has no limit.
    // Otherwise the earlier time wins: a debounce due in 1 s goes before a poll due in 40 s.
    if (!live_ && (!at || next_poll_ < *at)) at = next_poll_;
    return at;
}

void Watcher::turn(const std::optional<events::Msg>& msg, Clock::time_point t) {
    using Kind = events::Msg::Kind;
    bool check_poll = !live_;
    if (msg) {
        switch (msg->kind) {
            case Kind::Subscribed:
                // What changed while no stream was open is unknown, so all areas are reported at
                // once, without the debounce. The snapshot is dropped because stream changes do
                // not update it; kept, it would make the first poll after the stream report them
                // again.
                seen_ = {};
                pending_.works = pending_.notifications = pending_.inbox = true;
                live_ = true;
                deliver();
                return;
            case Kind::Event:
                change(msg->data, t);
                check_poll = !live_;
                break;
            case Kind::Unsubscribed:
                // Only the end of a live stream moves the poll time. Failed attempts send
                // Unsubscribed as well, and if each pushed the poll a full minute on, retries a
                // few seconds apart would keep it from ever running.
                if (live_) next_poll_ = t + w_.poll_every;
                check_poll = true;
                break;
            case Kind::Focused:
                // Makes the poll due at t, so the check below runs it in this same turn.
                if (!live_) next_poll_ = t;
                check_poll = !live_;
                break;
        }
    }
    if (check_poll) {
        // Here the end of a stream takes effect: only Unsubscribed gets this far with live_ still
        // set.
        live_ = false;
        if (t >= next_poll_) {
            poll();
            // Counted from a new clock reading, since the poll's own requests may have taken a
            // while since t.
            next_poll_ = w_.now() + w_.poll_every;
            if (pending_.flagged() || !pending_.reminder_ids.empty() || !pending_.rows.empty()) {
                deliver();
                return;
            }
        }
    }
    if (debounce_ && t >= *debounce_) deliver();
}

void Watcher::change(const std::string& data, Clock::time_point t) {
    auto c = events::read_change(data);
    if (!c) return;
    const bool works = c->entity == "works", notes = c->entity == "notifications", inbox = c->entity == "inbox";
    if (!works && !notes && !inbox) return;
    // Inbox changes are not tied to a space. For the others, a change without a team id, or one
    // that comes while the active team is unknown, is let through: reading again needlessly is
    // better than missing it.
    if (!inbox && !c->team_id.empty()) {
        auto active = account::shell::cached_active_team_id(w_.state);
        if (active && !core::util::ascii_iequal(*active, c->team_id)) return;
    }
    if (works) pending_.works = true;
    if (inbox) pending_.inbox = true;
    if (notes) {
        pending_.notifications = true;
        // Only the id is queued, once; deliver fetches the row by it, so nothing but a full-length
        // UUID may get into that query.
        if (c->op == "INSERT" && c->kind == kReminder && c->unread && c->id.size() == 36 && core::util::is_uuid(c->id) &&
            std::find(pending_.reminder_ids.begin(), pending_.reminder_ids.end(), c->id) == pending_.reminder_ids.end())
            pending_.reminder_ids.push_back(c->id);
    }
    // The first change starts the second and later ones do not extend it: changes at 0, 0.4 and
    // 0.9 s leave together at 1 s, and a steady flow cannot put delivery off.
    if (!debounce_) debounce_ = t + w_.debounce;
}

void Watcher::poll() {
    const auto& s = w_.state;
    if (!s.session || !s.session->is_logged_in()) {
        seen_ = {};
        core::unread::set(0);
        return;
    }
    auto bound = mail::sync::bind(s);
    // The snapshot stays as it was, so the next poll still finds what changed in between.
    if (!bound) {
        core::logging::write("[CHANGES] 查变化失败：{}", bound.error().message);
        return;
    }
    const auto& remote = bound->remote;
    const auto& scope = remote.scope;
    // Compared with another account's or space's snapshot, every row would look new, so the
    // comparison starts afresh.
    if (seen_.profile_id != scope.profile_id || seen_.team_id != scope.team_id) {
        seen_ = {};
        seen_.profile_id = scope.profile_id;
        seen_.team_id = scope.team_id;
    }

    auto newest = remote.row("works", server::serverdb::Query()
                                          .filter("organization_id", "eq", scope.organization_id)
                                          .filter("team_id", "eq", scope.team_id)
                                          .param("select", "id,updated_at")
                                          .order("updated_at.desc"));
    // A failed read keeps the old signature and does not stop the notifications below from being
    // read.
    if (!newest) {
        core::logging::write("[CHANGES] 读工作失败：{}", newest.error().message);
    } else {
        std::string signature = scope.team_id + "|";
        // Without any work the signature is just "t1|", so the first work, "t1|w1|T", counts as a
        // change. An empty snapshot only records.
        if (*newest) signature += mark_of(**newest, {"id", "updated_at"});
        if (seen_.works && *seen_.works != signature) pending_.works = true;
        seen_.works = std::move(signature);
    }

    auto rows = notifications::rows_in_scope(remote, kNewest, std::nullopt);
    if (!rows) {
        core::logging::write("[CHANGES] 读通知失败：{}", rows.error().message);
        return;
    }
    std::vector<std::string> keys;
    for (const auto& row : *rows) keys.push_back(mark_of(row, {"id", "read_at"}));
    // The count costs a further query, so it is read only on a first poll or when the marks
    // differ. if_current keeps a count read before a switch from being set after it.
    if (!seen_.keys || *seen_.keys != keys) {
        auto n = notifications::count_in_scope(remote, notifications::unread_scopes(remote));
        if (!n) core::logging::write("[CHANGES] 读未读数失败：{}", n.error().message);
        else mail::sync::if_current(*bound, [&] { core::unread::set(*n); });
    }
    // A first poll only records; otherwise the unread reminders already there would all pop up at
    // the start.
    if (seen_.keys) {
        if (*seen_.keys != keys) pending_.notifications = true;
        std::vector<std::string_view> old_ids;
        // These are views into seen_.keys, which must therefore not be replaced before the loop
        // below ends. Ids are compared without read_at, so a row that was merely read is not taken
        // for a new one.
        for (const auto& k : *seen_.keys) old_ids.push_back(std::string_view(k).substr(0, k.find('|')));
        for (const auto& row : *rows) {
            const auto* id = text_member(row, "id");
            const auto* kind = text_member(row, "kind");
            if (!id || std::find(old_ids.begin(), old_ids.end(), *id) != old_ids.end()) continue;
            if (!is_null_or_absent(row, "read_at") || !kind || *kind != kReminder) continue;
            if (pending_.rows.empty()) pending_.rows_generation = bound->generation;
            // rows of another account or space never wait beside these
            if (pending_.rows_generation != bound->generation) pending_.rows.clear();
            pending_.rows_generation = bound->generation;
            pending_.rows.push_back(row);
        }
    }
    seen_.keys = std::move(keys);
}

void Watcher::deliver() {
    // Emptied before anything is sent; a failed send or read below is logged and its changes are
    // not put back.
    auto p = std::exchange(pending_, {});
    debounce_.reset();
    if (p.flagged()) {
        auto sent = w_.emit("tidepost:changed", json{{"works", p.works}, {"notifications", p.notifications}, {"inbox", p.inbox}});
        if (!sent) core::logging::write("[CHANGES] 通知页面失败：{}", sent.error());
    }
    std::erase_if(p.reminder_ids, [&](const std::string& id) { return std::find(ring_.begin(), ring_.end(), id) != ring_.end(); });
    std::vector<json> by_id;
    std::uint64_t by_id_generation = 0;
    if (!p.reminder_ids.empty()) {
        // Stream ids carry no generation, so the access is bound now and its generation goes with
        // the rows for show to check.
        auto bound = mail::sync::bind(w_.state);
        if (!bound) {
            core::logging::write("[CHANGES] 读通知失败：{}", bound.error().message);
        } else if (auto rows = notifications::rows_by_id(bound->remote, p.reminder_ids, kRowColumns); !rows) {
            core::logging::write("[CHANGES] 读通知失败：{}", rows.error().message);
        } else {
            by_id = std::move(*rows);
            by_id_generation = bound->generation;
        }
    }
    // A reminder found both ways is handled here first, and the ring stops it in the next loop.
    for (const auto& row : p.rows) show(row, p.rows_generation);
    for (const auto& row : by_id) show(row, by_id_generation);
}

void Watcher::show(const json& row, std::uint64_t generation) {
    // read before a sign-out or a space switch: not this account's or space's any more
    if (generation != mail::sync::generation()) return;
    const auto* id = text_member(row, "id");
    const auto* kind = text_member(row, "kind");
    if (!id || std::find(ring_.begin(), ring_.end(), *id) != ring_.end()) return;
    if (!is_null_or_absent(row, "read_at") || !kind || *kind != kReminder) return;
    // Entered before the focus check: a reminder that came while the window had the focus counts
    // as handled and does not pop up once the focus is gone.
    ring_.push_back(*id);
    if (ring_.size() > kRing) ring_.pop_front();
    if (w_.focused()) return;
    const auto* title_text = text_member(row, "title");
    if (!title_text) return;
    const auto title = core::util::trim(*title_text);
    if (title.empty()) return;
    json extras{{"notificationId", *id}};
    if (auto link = in_app_link(row.value("link", json()))) extras["link"] = *link;
    core::platform::Notification n;
    n.title = std::string(title);
    if (const auto* body = text_member(row, "body")) n.body = std::string(core::util::trim(*body));
    // A click can come long after this returns, so the callback and the values are copied and the
    // watcher itself is not captured.
    if (w_.clicked) n.on_click = [clicked = w_.clicked, extras] { clicked(extras); };
    if (auto shown = w_.notify(n); !shown) core::logging::write("[CHANGES] 弹系统通知失败：{}", shown.error());
}

void run(Watcher& watcher, channel::Channel& channel, const std::function<Clock::time_point()>& now) {
    for (;;) {
        auto got = channel.receive(watcher.deadline());
        // Asked before the message is used, so one that arrives after the program has ended is
        // dropped.
        if (got.kind == channel::Channel::Received::Kind::closed || !watcher.running()) {
            channel.close();
            return;
        }
        const auto t = now();
        if (got.kind == channel::Channel::Received::Kind::deadline) watcher.turn(std::nullopt, t);
        else watcher.turn(got.msg, t);
    }
}

}  // namespace tidepost::feed::watcher
