#include "attachments/round.hpp"

#include "attachments/analysis.hpp"
#include "attachments/passwords.hpp"
#include "attachments/read/extract.hpp"
#include "attachments/rows/server_rows.hpp"
#include "attachments/vision.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "mail/sync_fence.hpp"
#include "screening/queue.hpp"
#include "server/serverdb.hpp"

#include <fmt/format.h>

namespace tidepost::attachments {

namespace {

using nlohmann::json;
using Error = api::http::ApiError;

// The round's candidate rows: newest received first, at most 30.
std::expected<std::vector<Local>, Error> candidates(core::db::Conn& conn, const std::vector<std::string>& mailbox_ids,
                                                    std::chrono::system_clock::time_point now) {
    std::string marks;
    for (std::size_t i = 0; i < mailbox_ids.size(); ++i) marks += i ? ",?" : "?";
    const auto sql = fmt::format(
        "SELECT {} FROM email_attachments a JOIN email_messages m ON m.id = a.email_message_id "
        "WHERE m.mailbox_id IN ({}) AND m.registered = 1 AND m.deleted_at IS NULL AND m.raw IS NOT NULL "
        "AND a.is_inline = 0 AND a.processed = 0 AND (a.retry_at IS NULL OR a.retry_at <= ?) "
        "ORDER BY m.received_at DESC, a.part_index LIMIT {}",
        kLocalColumns, marks, kRoundRows);
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(Error::from_db(st.error()));
    int at = 0;
    for (const auto& id : mailbox_ids) st->bind(++at, id);
    st->bind(++at, core::util::iso_millis(now));
    std::vector<Local> out;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(Error::from_db(more.error()));
        if (!*more) return out;
        auto row = read_local(*st);
        if (!row) return std::unexpected(Error::from_db(row.error()));
        out.push_back(std::move(*row));
    }
}

// The rows grouped by e-mail, e-mails in the order of their first row.
std::vector<std::vector<Local>> by_email(std::vector<Local> rows) {
    std::vector<std::vector<Local>> out;
    for (auto& r : rows) {
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const auto& g) { return g.front().email_message_id == r.email_message_id; });
        if (it == out.end()) out.push_back({std::move(r)});
        else it->push_back(std::move(r));
    }
    return out;
}

// Local writes of one attachment, each under the round's fence.
std::expected<void, Error> processed(const Work& work, const Local& local) {
    return work.write_local([&](core::db::Conn& c) { return set_processed(c, local.id); });
}

// What the reading of one attachment came to.
struct Reading {
    enum class Ending { Password, Unreadable, Failed, Text };
    Ending ending = Ending::Unreadable;
    bool pdf = false;        // Unreadable: as a PDF
    std::string text;        // Failed: the message; Text: the text to store
};

Reading from_outcome(const Local& local, read::Outcome outcome) {
    using Ending = Reading::Ending;
    if (!outcome) {
        if (outcome.error().kind == read::Failure::Kind::PasswordRequired) return {Ending::Password, false, {}};
        return {Ending::Failed, false, std::move(outcome.error().message)};
    }
    if (!*outcome) return {Ending::Unreadable, false, {}};
    auto text = read::clean(local.filename, local.content_type, **outcome);
    if (text.empty()) return {Ending::Unreadable, read::is_pdf(local.filename, local.content_type), {}};
    return {Ending::Text, false, core::util::char_prefix(text, kMaxText)};
}

// A locked PDF tried with the space's remembered passwords, all in one
// reader process in the gateway's order. A trial that ends without naming
// the password that gave its outcome (the reader ran out of time or was
// killed) leaves the rest untried: the PDF still wants a password.
std::expected<Reading, std::string> try_remembered(const Work& work, const Local& local, std::string_view attachment_id,
                                                   std::string_view bytes) {
    auto offered = passwords::candidates(work.state, attachment_id);
    if (!offered) {
        core::logging::write("[附件] {} 取记住的密码失败：{}", attachment_id, offered.error().message);
        return Reading{Reading::Ending::Password, false, {}};
    }
    if (offered->empty()) return Reading{Reading::Ending::Password, false, {}};
    std::vector<std::string> clear;
    struct Wiped {
        std::vector<std::string>& all;
        ~Wiped() {
            for (auto& p : all) passwords::wipe(p);
        }
    } wiped{clear};
    clear.reserve(offered->size());
    for (const auto& c : *offered) clear.push_back(c.password);
    auto trial = read::try_pdf_passwords(bytes, clear);
    if (!trial) return std::unexpected(std::move(trial.error()));
    if (!trial->index || *trial->index >= offered->size()) return Reading{Reading::Ending::Password, false, {}};
    auto reading = from_outcome(local, std::move(trial->outcome));
    if (reading.ending != Reading::Ending::Password)
        passwords::record_use(work.state, attachment_id, (*offered)[*trial->index].id);
    return reading;
}

// Reads one claimed attachment and writes its ending: true once the ending
// is written.
std::expected<void, Error> settle(const Work& work, const Local& local, const json& row, std::string_view bytes) {
    using Ending = Reading::Ending;
    const auto* id_text = api::http::text_member(row, "id");
    const std::string id = id_text ? *id_text : std::string();
    const bool vision_free = api::http::member_or_null(row, "parser_status").is_null();

    Reading reading;
    bool encrypted = false;
    if (local.extracted_text) {
        reading = {Ending::Text, false, *local.extracted_text};
    } else {
        auto first = read::extract(local.filename, local.content_type, bytes);
        if (!first) return std::unexpected(Error(503, fmt::format("附件 {} 暂时读不了：{}", local.filename, first.error())));
        encrypted = !*first && first->error().kind == read::Failure::Kind::PasswordRequired;
        reading = from_outcome(local, std::move(*first));
        if (reading.ending == Ending::Password && read::is_pdf(local.filename, local.content_type)) {
            auto tried = try_remembered(work, local, id, bytes);
            if (!tried) return std::unexpected(Error(503, fmt::format("附件 {} 暂时读不了：{}", local.filename, tried.error())));
            reading = std::move(*tried);
        }
    }

    if (!work.current()) return std::unexpected(Work::stale());
    switch (reading.ending) {
    case Ending::Password:
        if (auto r = mark_password(work.remote, id, kPasswordReason); !r) return r;
        return processed(work, local);
    case Ending::Unreadable:
    case Ending::Failed: {
        auto marked = reading.ending == Ending::Unreadable ? mark_unreadable(work.remote, id, reading.pdf)
                                                           : mark_failed(work.remote, id, reading.text);
        if (!marked) return marked;
        if (auto r = processed(work, local); !r) return r;
        if (!vision_free) return {};
        return route_vision(work, local, id, bytes, encrypted);
    }
    case Ending::Text:
        if (auto r = work.write_local([&](core::db::Conn& c) { return save_text(c, local.id, reading.text); }); !r) return r;
        if (auto r = mark_extracted(work.remote, id); !r) return r;
        return analyze_and_save(work, local, id, reading.text);
    }
    return {};
}

// The local and server rows of one e-mail worked through: the number of
// attachments that reached an ending.
std::expected<std::size_t, Error> one_email(const core::state::AppState& state, const mail::sync::Bound& bound,
                                            std::vector<Local>& rows, const Clock& clock) {
    const auto email_id = rows.front().email_message_id;
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(Error::from_db(conn.error()));

    server::serverdb::Query q;
    q.param("select", "id,organization_id,team_id,mailbox_id,subject,sender_address").filter("id", "eq", email_id);
    auto email = bound.remote.row("email_messages", q);
    if (!email) return std::unexpected(std::move(email.error()));
    Work work{Email{}, state, state.gateway, bound.remote, &bound};
    if (!*email) {
        for (const auto& r : rows)
            if (auto done = processed(work, r); !done) return std::unexpected(std::move(done.error()));
        return 0;
    }
    work.email = Email::from_row(**email);

    std::vector<std::string> parts;
    std::expected<void, Error> loaded;
    // the fingerprints it fills are written under the fence too
    if (!mail::sync::if_current(bound, [&] {
            auto p = load_parts(*conn, email_id, rows, true);
            if (p) parts = std::move(*p);
            else loaded = std::unexpected(std::move(p.error()));
        }))
        return std::unexpected(Work::stale());
    if (!loaded) return std::unexpected(std::move(loaded.error()));

    auto server = server_rows(bound.remote, email_id);
    if (!server) return std::unexpected(std::move(server.error()));

    std::size_t handled = 0;
    for (auto& local : rows) {
        if (!work.current()) return std::unexpected(Work::stale());
        if (local.part_index >= parts.size()) {
            if (auto r = processed(work, local); !r) return std::unexpected(std::move(r.error()));
            continue;
        }
        std::optional<json> row;
        if (const json* found = find_row(local, *server)) {
            auto claimed = claim(bound.remote, *found, local, clock());
            if (!claimed) return std::unexpected(std::move(claimed.error()));
            const auto linked = [&] { return work.write_local([&](core::db::Conn& c) { return link(c, local, *found); }); };
            if (*claimed == Claim::NotClaimable) {
                if (auto r = linked(); !r) return std::unexpected(std::move(r.error()));
                if (auto r = processed(work, local); !r) return std::unexpected(std::move(r.error()));
                continue;
            }
            if (*claimed != Claim::Claimed) {
                if (auto r = linked(); !r) return std::unexpected(std::move(r.error()));
                continue;
            }
            row = *found;
        } else {
            auto made = register_row(work, local);
            if (!made) return std::unexpected(std::move(made.error()));
            if (!*made) continue;
            row = std::move(**made);
        }
        if (auto r = work.write_local([&](core::db::Conn& c) { return link(c, local, *row); }); !r)
            return std::unexpected(std::move(r.error()));
        if (auto r = settle(work, local, *row, parts[local.part_index]); !r) return std::unexpected(std::move(r.error()));
        ++handled;
    }
    return handled;
}

}  // namespace

std::expected<std::size_t, Error> run_round(const core::state::AppState& state, const mail::sync::Bound& bound,
                                            const std::vector<std::string>& mailbox_ids, const Clock& clock) {
    const Clock now = clock ? clock : [] { return std::chrono::system_clock::now(); };
    std::vector<Local> rows;
    {
        auto conn = state.db.conn();
        if (!conn) return std::unexpected(Error::from_db(conn.error()));
        auto fetched = candidates(*conn, mailbox_ids, now());
        if (!fetched) return std::unexpected(std::move(fetched.error()));
        rows = std::move(*fetched);
    }
    std::size_t total = 0;
    for (auto& email : by_email(std::move(rows))) {
        if (total >= kRoundStop) break;
        if (!bound.current()) return std::unexpected(Work::stale());
        auto handled = one_email(state, bound, email, now);
        if (!handled) return std::unexpected(std::move(handled.error()));
        total += *handled;
    }
    return total;
}

void run(const core::state::AppState& state, const std::vector<std::string>& mailbox_ids) {
    if (!state.gateway) return;
    if (!screening::queue::screening_on(state) || mailbox_ids.empty()) return;
    auto bound = mail::sync::bind(state);
    if (!bound) {
        core::logging::write("[附件] 这一轮没跑完：{}", bound.error().message);
        return;
    }
    auto handled = run_round(state, *bound, mailbox_ids);
    if (!handled) core::logging::write("[附件] 这一轮没跑完：{}", handled.error().message);
    else if (*handled > 0) core::logging::write("[附件] 读完 {} 个附件", *handled);
}

}  // namespace tidepost::attachments
