/*
 * Keeps the install id, landing page, synced mailboxes and analytics switch in a small JSON file,
 * and the session id and used features in memory only. The constructor loads the file or starts a
 * new identity, and later changes rewrite the whole file through `serialise` and `save`. One mutex
 * covers the shared data: several methods give up with a fallback answer when `try_hold` yields no
 * lock, while those using `lock_guard` wait for it.
 */
#include "diagnostics/analytics_state.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

namespace tidepost::diagnostics::analytics {

namespace {

// analytics.json is a few hundred bytes; anything far larger is not ours.
constexpr std::uintmax_t kMaxFile = 1 << 20;
constexpr auto kSessionGap = std::chrono::seconds(1800);

// Drops the hyphens of a fresh id; identifiers other than the two named here get the "test-"
// prefix.
std::string new_install_id(std::string_view identifier) {
    std::string hex;
    for (char c : core::util::new_id())
        if (c != '-') hex += c;
    return (identifier == "com.quillhub" || identifier == "TidePost" ? "inst_" : "test-") + hex;
}

}  // namespace

// Unset optionals are written as null, which `parse` reads back as unset.
std::string serialise(const Persisted& p) {
    nlohmann::ordered_json j;
    j["installId"] = p.install_id;
    j["landingPage"] = p.landing_page ? nlohmann::ordered_json(*p.landing_page) : nlohmann::ordered_json();
    j["syncedMailboxes"] = p.synced_mailboxes;
    j["enabled"] = p.enabled ? nlohmann::ordered_json(*p.enabled) : nlohmann::ordered_json();
    return j.dump();
}

// All or nothing: a missing id or mailbox list, or one value of the wrong type, rejects the whole
// text. Unknown members are ignored and vanish with the next save.
std::optional<Persisted> parse(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto id = j.find("installId");
    auto synced = j.find("syncedMailboxes");
    if (id == j.end() || !id->is_string() || synced == j.end() || !synced->is_array()) return std::nullopt;
    Persisted p;
    p.install_id = id->get<std::string>();
    for (const auto& m : *synced) {
        if (!m.is_string()) return std::nullopt;
        p.synced_mailboxes.insert(m.get<std::string>());
    }
    if (auto lp = j.find("landingPage"); lp != j.end() && !lp->is_null()) {
        if (!lp->is_string()) return std::nullopt;
        p.landing_page = lp->get<std::string>();
    }
    if (auto en = j.find("enabled"); en != j.end() && !en->is_null()) {
        if (!en->is_boolean()) return std::nullopt;
        p.enabled = en->get<bool>();
    }
    return p;
}

void save(const std::filesystem::path& path, const Persisted& p) {
    if (auto r = core::util::write_file_atomic(path, serialise(p)); !r)
        core::logging::write("[ANALYTICS] 保存本机标识失败：{}", r.error());
}

// Accepts 1 to 64 bytes after trimming, starting with a lower-case letter or digit: "spring-24"
// passes, "-spring" and "Spring" do not.
std::optional<std::string> landing_slug(std::string_view text) {
    auto t = core::util::trim(text);
    if (t.empty() || t.size() > 64) return std::nullopt;
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(t.front())) return std::nullopt;
    for (char c : t)
        if (!lower_or_digit(c) && c != '_' && c != '-') return std::nullopt;
    return std::string(t);
}

LocalState::LocalState(std::filesystem::path path, std::string_view identifier)
    : path_(std::move(path)), session_id_(core::util::new_id()) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    std::optional<Persisted> read;
    // A missing, oversized or unparsable file leaves `read` empty, and the code below then
    // replaces it with a new identity.
    if (!ec && size <= kMaxFile)
        if (auto text = core::util::read_file(path_)) read = parse(*text);
    if (read && !read->install_id.empty()) {
        data_ = std::move(*read);
        return;
    }
    // First launch: an empty id keeps what else the file held.
    if (read) data_ = std::move(*read);
    data_.install_id = new_install_id(identifier);
    first_launch_ = true;
    save(path_, data_);
}

// The gap runs from the latest touch, not from the session's start: touches at 0, 20 and 40
// minutes share one session, while a pause of 1,800 seconds begins another. The first touch also
// replaces the id made by the constructor.
bool LocalState::touch(std::chrono::steady_clock::time_point now) {
    auto lock = try_hold();
    if (!lock) return false;
    const bool fresh = !last_touch_ || now - *last_touch_ >= kSessionGap;
    last_touch_ = now;
    if (fresh) {
        session_id_ = core::util::new_id();
        features_.clear();
    }
    return fresh;
}

bool LocalState::first_use(const std::string& feature) {
    auto lock = try_hold();
    // Without the lock the use is reported as first but not recorded, so the same feature may be
    // reported again.
    if (!lock) return true;
    return features_.insert(feature).second;
}

void LocalState::remember_landing(const std::string& slug) {
    auto lock = try_hold();
    // The first landing page wins; later ones are ignored.
    if (!lock || data_.landing_page) return;
    data_.landing_page = slug;
    save(path_, data_);
}

void LocalState::remember_switch(bool enabled) {
    auto lock = try_hold();
    // An unset optional equals neither true nor false, so the first value is recorded whichever it
    // is.
    if (!lock || data_.enabled == enabled) return;
    data_.enabled = enabled;
    // The file is not written here; `switch_on` does that on its next call.
    dirty_ = true;
}

// Both ids are copied under one lock, so a session change cannot fall between them.
LocalState::Ids LocalState::ids() {
    std::lock_guard lock(mu_);
    return {data_.install_id, session_id_};
}

bool LocalState::switch_on() {
    std::lock_guard lock(mu_);
    if (dirty_) {
        dirty_ = false;
        save(path_, data_);
    }
    // Only a stored false means off; an unset switch counts as on.
    return data_.enabled != false;
}

bool LocalState::first_sync(const std::string& mailbox_id) {
    auto lock = try_hold();
    // Nothing is recorded here, so a later call can still report this mailbox's first sync.
    if (!lock) return false;
    if (!data_.synced_mailboxes.insert(mailbox_id).second) return false;
    save(path_, data_);
    return true;
}

std::optional<std::string> LocalState::landing_page() {
    auto lock = try_hold();
    if (!lock) return std::nullopt;
    return data_.landing_page;
}

Persisted LocalState::persisted() {
    std::lock_guard lock(mu_);
    return data_;
}

std::string LocalState::session_id() {
    std::lock_guard lock(mu_);
    return session_id_;
}

}  // namespace tidepost::diagnostics::analytics
