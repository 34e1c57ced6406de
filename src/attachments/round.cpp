/*
 * Reads the attachments of stored e-mails and sends each result on to the server, the vision route
 * or the analysis. `run` binds the session, and `run_round` picks the waiting rows and hands them
 * to `one_email` one e-mail at a time. There `read_one` works in parallel tasks and writes
 * nothing, while `write_ending` stores the results in row order. The binding is checked again
 * between steps, so work for a session that is no longer current stops. The second half is a small
 * pool of detached threads for follow-up jobs, after which `reopen_waiting` may try remembered
 * passwords on other locked PDFs.
 */
#include "attachments/round.hpp"

#include "account/ai.hpp"
#include "attachments/analysis.hpp"
#include "attachments/email_routes.hpp"
#include "attachments/passwords.hpp"
#include "attachments/read/extract.hpp"
#include "attachments/rows/server_rows.hpp"
#include "attachments/vision.hpp"
#include "core/logging.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"
#include "mail/sync_fence.hpp"
#include "screening/queue.hpp"
#include "server/serverdb.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <fmt/format.h>
#include <mutex>

namespace tidepost::attachments {

namespace {

using nlohmann::json;
using Error = api::http::ApiError;

// The round's candidate rows: newest received first, at most 30.
std::expected<std::vector<Local>, Error> candidates(core::db::Conn& conn, const std::vector<std::string>& mailbox_ids,
                                                    std::chrono::system_clock::time_point now) {
    // One placeholder for each mailbox: three ids give "?,?,?". The ids themselves are bound below
    // and do not enter the SQL text.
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
    // Bound in the order the placeholders stand in the SQL, from position 1: the mailbox ids
    // first, then the time. `retry_at` is compared with this text, so it has to be stored in the
    // same form for the order to follow time.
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
    // Rows A1, B1, A2 become the groups A1 A2 and B1. A group is made with its first row and so is
    // not empty, which `front` relies on here and in `one_email`.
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

// An outcome has three levels: an error, a success without text, and a success with text. Text
// that is empty after cleaning counts as Unreadable, and only then is the PDF flag worked out.
// Text that remains is cut to `kMaxText` characters.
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
    // Failing to fetch the passwords is logged and does not stop the round. The PDF ends as one
    // that wants a password, just as when none is remembered.
    auto offered = passwords::candidates(work.state, attachment_id);
    if (!offered) {
        core::logging::write("[附件] {} 取记住的密码失败：{}", attachment_id, offered.error().message);
        return Reading{Reading::Ending::Password, false, {}};
    }
    if (offered->empty()) return Reading{Reading::Ending::Password, false, {}};
    std::vector<std::string> clear;
    // Wipes the copies in `clear` on every way out of the function. It is declared after the
    // vector, so it runs while the strings still exist.
    struct Wiped {
        std::vector<std::string>& all;
        ~Wiped() {
            for (auto& p : all) passwords::wipe(p);
        }
    } wiped{clear};
    // Keeps the vector from growing while it is filled. Growing would move the strings to new
    // memory and could leave the bytes of short passwords in the old block, where `Wiped` does not
    // reach them.
    clear.reserve(offered->size());
    for (const auto& c : *offered) clear.push_back(c.password);
    auto trial = read::try_pdf_passwords(bytes, clear);
    // An error at this level is about the reader process, not the PDF. It goes back as plain text,
    // and the callers turn it into a 503 instead of an ending.
    if (!trial) return std::unexpected(std::move(trial.error()));
    // The index comes from the reader process, so it is checked against the list before it is used
    // to look up an id below.
    if (!trial->index || *trial->index >= offered->size()) return Reading{Reading::Ending::Password, false, {}};
    auto reading = from_outcome(local, std::move(trial->outcome));
    // A password that got past the lock is recorded as used even when the PDF then gave no text or
    // failed in another way.
    if (reading.ending != Reading::Ending::Password)
        passwords::record_use(work.state, attachment_id, (*offered)[*trial->index].id);
    return reading;
}

// Writes the ending of one attachment's reading, in the round's order.
std::expected<void, Error> write_ending(const Work& work, const Local& local, std::string_view id, const Reading& reading,
                                        std::string_view bytes, bool encrypted, bool vision_free) {
    using Ending = Reading::Ending;
    // Time has passed since the file was claimed, and the server writes below do not go through
    // `write_local`, so the binding is asked again first.
    if (!work.current()) return std::unexpected(Work::stale());
    switch (reading.ending) {
    case Ending::Password:
        // The server is told before the local row is marked processed. If the server call fails,
        // the local row is left as it was and can be picked up again.
        if (auto r = mark_password(work.remote, id, kPasswordReason); !r) return r;
        return processed(work, local);
    case Ending::Unreadable:
    case Ending::Failed: {
        auto marked = reading.ending == Ending::Unreadable ? mark_unreadable(work.remote, id, reading.pdf)
                                                           : mark_failed(work.remote, id, reading.text);
        if (!marked) return marked;
        if (auto r = processed(work, local); !r) return r;
        // The attachment already has its ending at this point. The vision route is an extra step,
        // open only to rows whose `parser_status` was null.
        if (!vision_free) return {};
        return route_vision(work, local, id, bytes, encrypted);
    }
    case Ending::Text:
        // The text is stored here first, then the server is told, then the analysis starts. When a
        // later step fails, the next attempt can begin from the stored text, which `read_one`
        // prefers to opening the file.
        if (auto r = work.write_local([&](core::db::Conn& c) { return save_text(c, local.id, reading.text); }); !r) return r;
        if (auto r = mark_extracted(work.remote, id); !r) return r;
        return analyze_and_save(work, local, id, reading.text);
    }
    return {};
}

// For trouble with the reader itself, which says nothing about the file. Unlike Ending::Failed, it
// marks nothing on the attachment and ends the caller's pass. The message says that the attachment
// cannot be read for now.
Error unreadable_now(const Local& local, std::string_view why) {
    return Error(503, fmt::format("附件 {} 暂时读不了：{}", local.filename, why));
}

// What reading one claimed attachment gave, before its ending is written.
struct Read {
    Reading reading;
    bool encrypted = false;  // the first extraction asked for a password
};

// Reads one claimed attachment: its stored text, or the file itself and a
// locked PDF with the remembered passwords. Slow (a reader process), so it
// runs beside the round; it writes nothing.
std::expected<Read, Error> read_one(const Work& work, const Local& local, std::string_view id, std::string_view bytes) {
    using Ending = Reading::Ending;
    // Text from an earlier attempt goes straight on to the analysis without a reader process.
    // `encrypted` is then false.
    if (local.extracted_text) return Read{{Ending::Text, false, *local.extracted_text}, false};
    auto first = read::extract(local.filename, local.content_type, bytes);
    // Two levels of error: the outer one says that the extraction could not be carried out, the
    // inner one what was wrong with the file. Only the inner one becomes an ending.
    if (!first) return std::unexpected(unreadable_now(local, first.error()));
    Read out;
    // Has to be worked out before the next line moves the outcome away.
    out.encrypted = !*first && first->error().kind == read::Failure::Kind::PasswordRequired;
    out.reading = from_outcome(local, std::move(*first));
    if (out.reading.ending == Ending::Password && read::is_pdf(local.filename, local.content_type)) {
        auto tried = try_remembered(work, local, id, bytes);
        if (!tried) return std::unexpected(unreadable_now(local, tried.error()));
        // Replaces the reading but leaves `encrypted` as it was, so the vision route still learns
        // that these bytes are locked even if a remembered password opened them.
        out.reading = std::move(*tried);
    }
    return out;
}

// One attachment being read: what its ending needs once the reading is in.
struct InFlight {
    // `local` and `bytes` point into the `rows` and `parts` of `one_email`. Neither vector may be
    // changed while a reading is in flight.
    const Local* local;
    std::string id;
    bool vision_free;
    std::string_view bytes;
    std::future<std::expected<Read, Error>> read;
};

// The local and server rows of one e-mail worked through: the number of
// attachments that reached an ending. Two files are read at once (both
// reader slots), their endings written in the rows' order; no file is
// started once `deadline` has passed (`cut` then holds), and the rows not
// started stay candidates.
std::expected<std::size_t, Error> one_email(const core::state::AppState& state, const mail::sync::Bound& bound,
                                            std::vector<Local>& rows, const Clock& clock,
                                            std::chrono::steady_clock::time_point deadline, bool& cut) {
    const auto email_id = rows.front().email_message_id;
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(Error::from_db(conn.error()));

    server::serverdb::Query q;
    q.param("select", "id,organization_id,team_id,mailbox_id,subject,sender_address").filter("id", "eq", email_id);
    auto email = bound.remote.row("email_messages", q);
    if (!email) return std::unexpected(std::move(email.error()));
    Work work{Email{}, state, state.gateway, bound.remote, &bound};
    // The server no longer has the e-mail, so its rows are marked processed without being read, or
    // they would be fetched again in each round. They do not count as handled.
    if (!*email) {
        for (const auto& r : rows)
            if (auto done = processed(work, r); !done) return std::unexpected(std::move(done.error()));
        return 0;
    }
    work.email = Email::from_row(**email);

    // `work` and `parts` must stay declared before the deque of readings. Locals are destroyed in
    // reverse order, so on an early return the futures first wait for their tasks, which still use
    // both.
    std::vector<std::string> parts;
    // Starts as a success. `if_current` only tells whether the function ran, so a database error
    // is carried out through this variable, and a false return means a stale binding.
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
    // Readings still running when this returns early are waited for by
    // their futures; they write nothing.
    std::deque<InFlight> reading;
    // Takes from the front, so endings are written in row order even if a later file is read
    // sooner. `get` waits for the task. An error here ends the whole e-mail, and endings already
    // written stay.
    const auto finish_oldest = [&]() -> std::expected<void, Error> {
        auto next = std::move(reading.front());
        reading.pop_front();
        auto read = next.read.get();
        if (!read) return std::unexpected(std::move(read.error()));
        if (auto r = write_ending(work, *next.local, next.id, read->reading, next.bytes, read->encrypted, next.vision_free); !r)
            return r;
        ++handled;
        return {};
    };
    for (auto& local : rows) {
        if (!work.current()) return std::unexpected(Work::stale());
        // a slot first: the time is judged when the next file could start
        if (reading.size() >= kReadsAtOnce)
            if (auto r = finish_oldest(); !r) return std::unexpected(std::move(r.error()));
        // Only the start of further files is stopped. Those already being read are finished by the
        // loop after this one and get their endings.
        if (std::chrono::steady_clock::now() >= deadline) {
            cut = true;
            break;
        }
        // The stored message has no part with this index, so there is nothing to read. The row is
        // closed without looking for or making a server row.
        if (local.part_index >= parts.size()) {
            if (auto r = processed(work, local); !r) return std::unexpected(std::move(r.error()));
            continue;
        }
        std::optional<json> row;
        if (const json* found = find_row(local, *server)) {
            // The server row may be in use elsewhere, so it has to be claimed before the file is
            // read. NotClaimable links and closes the local row. Any other answer but Claimed only
            // links it, and the row stays open for a later round.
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
            // Three results: an error ends the e-mail, an empty one skips this attachment, and a
            // row is used just like one that was found and claimed.
            auto made = register_row(work, local);
            if (!made) return std::unexpected(std::move(made.error()));
            if (!*made) continue;
            row = std::move(**made);
        }
        if (auto r = work.write_local([&](core::db::Conn& c) { return link(c, local, *row); }); !r)
            return std::unexpected(std::move(r.error()));
        const auto* id_text = api::http::text_member(*row, "id");
        InFlight next{&local, id_text ? *id_text : std::string(), api::http::member_or_null(*row, "parser_status").is_null(),
                      parts[local.part_index], {}};
        // `id` and `bytes` are captured by value because `next` is moved into the deque right
        // after. `work` and `local` outlive the task and are held by reference. The async policy
        // makes the task start at once; without it the reading could be put off until `get`, and
        // files would be read one after the other.
        next.read = std::async(std::launch::async, [&work, &local, id = next.id, bytes = next.bytes] {
            return read_one(work, local, id, bytes);
        });
        reading.push_back(std::move(next));
    }
    // Reached after the last row and after a cut alike, so each file that was started gets its
    // ending before the count is returned.
    while (!reading.empty())
        if (auto r = finish_oldest(); !r) return std::unexpected(std::move(r.error()));
    return handled;
}

}  // namespace

std::expected<std::size_t, Error> run_round(const core::state::AppState& state, const mail::sync::Bound& bound,
                                            const std::vector<std::string>& mailbox_ids, const Clock& clock,
                                            std::chrono::milliseconds reading_time) {
    // An empty `clock` means the system time. It is used for retry times and claims, while the
    // deadline runs on the steady clock, which a change of the computer's time does not move.
    const Clock now = clock ? clock : [] { return std::chrono::system_clock::now(); };
    const auto deadline = std::chrono::steady_clock::now() + reading_time;
    bool cut = false;
    std::vector<Local> rows;
    {
        // The block gives up the connection before the slow part. `one_email` takes its own.
        auto conn = state.db.conn();
        if (!conn) return std::unexpected(Error::from_db(conn.error()));
        auto fetched = candidates(*conn, mailbox_ids, now());
        if (!fetched) return std::unexpected(std::move(fetched.error()));
        rows = std::move(*fetched);
    }
    std::size_t total = 0;
    for (auto& email : by_email(std::move(rows))) {
        // Looked at only between e-mails, so an e-mail with many attachments can take the total
        // past `kRoundStop`. Stopping here does not set `cut`, so it does not raise the wake
        // below.
        if (total >= kRoundStop) break;
        if (!bound.current()) return std::unexpected(Work::stale());
        auto handled = one_email(state, bound, email, now, deadline, cut);
        if (!handled) return std::unexpected(std::move(handled.error()));
        total += *handled;
        if (cut) break;
    }
    // what is left is read in the next pass, at once: it screens what came
    // in meanwhile first
    if (cut && state.process_wake) state.process_wake->raise();
    return total;
}

// Brings an attachment that a remembered password has opened back to the state of a freshly
// extracted one: first the text on this computer, then the server row, then the local counters.
// The caller starts the analysis afterwards.
std::expected<void, Error> settle_opened(const Work& work, const Local& local, std::string_view id, std::string_view text) {
    if (auto saved = work.write_local([&](core::db::Conn& c) { return save_text(c, local.id, text); }); !saved) return saved;
    if (!work.current()) return std::unexpected(Work::stale());
    // Clearing `password_required` also takes the row out of the query in `reopen_waiting`, so
    // later passes do not try it again.
    if (auto patched = Work::patch(work.remote, id,
                                   {{"extraction_status", "completed"},
                                    {"extraction_error", nullptr},
                                    {"password_required", false},
                                    {"analysis_status", "processing"},
                                    {"analysis_reason", nullptr},
                                    {"encrypted_password", nullptr},
                                    {"processing_attempts", 0},
                                    {"updated_at", core::util::now_iso()}});
        !patched)
        return patched;
    // Makes the row a candidate again with its attempts at zero. If the analysis that follows
    // fails, a later round can pick it up and start from the stored text.
    return work.write_local([&](core::db::Conn& c) -> core::db::Result<void> {
        auto reset = c.execute("UPDATE email_attachments SET attempts = 0, processed = 0 WHERE id = ?1", local.id);
        if (!reset) return std::unexpected(std::move(reset.error()));
        return {};
    });
}

// Goes through the team's attachments that wait for a password, the latest created first and at
// most `kReopenRows`, and tries the remembered passwords on those PDFs that are on this computer.
// `except_id` is the attachment the caller has just dealt with. The result counts those that
// opened.
std::expected<std::size_t, Error> reopen_waiting(const core::state::AppState& state, const mail::sync::Bound& bound,
                                                 std::string_view except_id) {
    server::serverdb::Query q;
    q.param("select", "id,email_message_id,parser_status")
        .filter("organization_id", "eq", bound.remote.scope.organization_id)
        .filter("team_id", "eq", bound.remote.scope.team_id)
        .filter("password_required", "is", "true")
        .order("created_at.desc")
        .param("limit", static_cast<std::uint64_t>(kReopenRows));
    auto waiting = bound.remote.rows("email_attachments", q);
    if (!waiting) return std::unexpected(std::move(waiting.error()));
    std::size_t opened = 0;
    for (const auto& row : *waiting) {
        if (!bound.current()) return std::unexpected(Work::stale());
        const auto* id = api::http::text_member(row, "id");
        if (!id || *id == except_id) continue;
        auto conn = state.db.conn();
        if (!conn) return std::unexpected(Error::from_db(conn.error()));
        // Holds at most one row. It is a vector because `load_parts` takes one, and the block
        // below ends the query before the connection is used again.
        std::vector<Local> locals;
        {
            auto st = conn->query(fmt::format("SELECT {} FROM email_attachments a WHERE a.server_id = ?1 AND a.is_inline = 0 "
                                              "AND a.extracted_text IS NULL LIMIT 1",
                                              kLocalColumns),
                                  *id);
            if (!st) return std::unexpected(Error::from_db(st.error()));
            auto more = st->step();
            if (!more) return std::unexpected(Error::from_db(more.error()));
            if (!*more) continue;  // not on this computer
            auto local = read_local(*st);
            if (!local) return std::unexpected(Error::from_db(local.error()));
            locals.push_back(std::move(*local));
        }
        const auto& local = locals.front();
        if (!read::is_pdf(local.filename, local.content_type)) continue;
        server::serverdb::Query e;
        e.param("select", "id,organization_id,team_id,mailbox_id,subject,sender_address")
            .filter("id", "eq", local.email_message_id);
        auto email = bound.remote.row("email_messages", e);
        if (!email) return std::unexpected(std::move(email.error()));
        if (!*email) continue;
        std::vector<std::string> parts;
        std::expected<void, Error> loaded;
        if (!mail::sync::if_current(bound, [&] {
                auto p = load_parts(*conn, local.email_message_id, locals, true);
                if (p) parts = std::move(*p);
                else loaded = std::unexpected(std::move(p.error()));
            }))
            return std::unexpected(Work::stale());
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        if (local.part_index >= parts.size()) continue;
        const Work work{Email::from_row(**email), state, state.gateway, bound.remote, &bound};
        auto tried = try_remembered(work, local, *id, parts[local.part_index]);
        // A reader that cannot run would fail for the next PDF too, so the pass ends here. The
        // rows not reached still wait for a password.
        if (!tried) return std::unexpected(unreadable_now(local, tried.error()));
        // Still locked: nothing is written, and the row stays in the waiting list for a later
        // pass.
        if (tried->ending == Reading::Ending::Password) continue;
        if (tried->ending == Reading::Ending::Text) {
            // Settling comes before the analysis because it resets the attempts and marks the
            // analysis as in progress on the server. The other order would overwrite what the
            // analysis wrote.
            if (auto done = settle_opened(work, local, *id, tried->text); !done) return std::unexpected(std::move(done.error()));
            if (auto done = analyze_and_save(work, local, *id, tried->text); !done)
                return std::unexpected(std::move(done.error()));
            ++opened;
            continue;
        }
        const bool vision_free = api::http::member_or_null(row, "parser_status").is_null();
        if (auto done = write_ending(work, local, *id, *tried, parts[local.part_index], false, vision_free); !done)
            return std::unexpected(std::move(done.error()));
        // Also counts a PDF whose password fitted but which gave no text. Its ending has been
        // written, and it no longer waits for a password.
        ++opened;
    }
    return opened;
}

// Has no result to return, so errors end up in the log: one message says that the round did not
// finish, the other how many attachments were read. A round that handled nothing logs nothing.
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

namespace tidepost::attachments::jobs {

namespace {

// The pool's queue and counts. Never destroyed: its workers are detached
// and may still run while the process ends.
class Pool {
public:
    // False only once `quit` has been called; the job is then dropped and the caller has to report
    // it.
    bool submit(Job job) {
        std::unique_lock lock(mu_);
        if (stopped_) return false;
        queue_.push_back(std::move(job));
        // Compares with the length of the queue because a worker that was notified but has not yet
        // woken still counts as idle. With one idle worker, the first job only notifies it. A
        // second job arriving before it wakes makes the queue 2, which is more than 1, and starts
        // another worker.
        if (workers_ < kWorkers && queue_.size() > idle_) {
            ++workers_;
            // The count went up under the lock, so submits at the same moment cannot start more
            // than `kWorkers` threads. Starting the thread itself needs no lock.
            lock.unlock();
            core::rt::spawn_named("attachment-job", [this] { work(); });
            // No signal is needed: a new worker looks at the queue before it waits, so it finds
            // the job by itself.
            return true;
        }
        cv_.notify_one();
        return true;
    }

    Counts counts() {
        std::lock_guard lock(mu_);
        return {running_, queue_.size()};
    }

    // Drops the jobs still queued and returns how many are running, without waiting for them.
    // Their workers leave when they next look at `stopped_`.
    std::size_t quit() {
        std::lock_guard lock(mu_);
        stopped_ = true;
        queue_.clear();
        cv_.notify_all();
        return running_;
    }

private:
    void work() {
        std::unique_lock lock(mu_);
        for (;;) {
            // A worker counts as idle from here until it has the lock again after waking. The lock
            // is held through the whole loop except while a job runs.
            ++idle_;
            cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
            --idle_;
            // Tested before the queue is touched, since after `quit` the wait can end with nothing
            // queued, and `front` needs a job.
            if (stopped_) return;
            auto job = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
            lock.unlock();
            // Run without the lock, or a slow job would block `submit`, `counts`, `quit` and the
            // other workers.
            in_background(job);
            lock.lock();
            --running_;
        }
    }

    // Guards all the members below it, apart from the waiting on `cv_` itself.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    std::size_t workers_ = 0;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool stopped_ = false;
};

Pool& pool() {
    static auto* p = new Pool();
    return *p;
}

void failed(std::string_view attachment_id, std::string_view message) {
    core::logging::write("[附件] {} 后台处理没做完：{}", attachment_id, message);
}

}  // namespace

// Hands the rest of the work on one attachment to the pool and returns at once. The session is
// bound here and not in the worker, so a job that starts after the session has changed finds its
// binding stale and does nothing for the attachment.
void continue_in_background(const core::state::AppState& state, std::string email_id, Local local,
                            std::string attachment_id, std::optional<VisionRequest> vision,
                            std::optional<std::string> text, bool reopen) {
    auto bound = mail::sync::bind(state);
    if (!bound) {
        failed(attachment_id, bound.error().message);
        return;
    }
    // The job owns all it needs, including its own clone of the state, because it may outlive the
    // caller. `attachment_id` is copied, not moved, since the message below still uses it.
    Job job{state.clone(), std::move(*bound), std::move(email_id), std::move(local), attachment_id, std::move(vision),
            std::move(text), reopen};
    // Refused only when the pool has stopped. The logged reason says that the program is exiting.
    if (!pool().submit(std::move(job))) failed(attachment_id, "程序正在退出");
}

void in_background(const Job& job) {
    // Gathers the early returns so that any failure reaches the single log line below. The e-mail
    // row is fetched afresh, as the job may have waited in the queue for some time.
    const auto run = [&]() -> std::expected<void, api::http::ApiError> {
        if (!job.bound.current()) return std::unexpected(Work::stale());
        if (!job.state.gateway) return std::unexpected(account::ai::error("AI_SERVICE_UNAVAILABLE"));
        server::serverdb::Query q;
        q.param("select", kEmailColumns).filter("id", "eq", job.email_id);
        auto email = job.bound.remote.row("email_messages", q);
        if (!email) return std::unexpected(std::move(email.error()));
        if (!*email) return std::unexpected(api::http::ApiError(404, std::string(kNotFound)));
        const Work work{Email::from_row(**email), job.state, job.state.gateway, job.bound.remote, &job.bound};
        // Text goes before vision when a job carries both. With neither there is nothing to do
        // here, and the job serves only to try the waiting PDFs.
        if (job.text) return analyze_and_save(work, job.local, job.attachment_id, *job.text);
        if (job.vision) return vision_then_analyze(work, job.local, job.attachment_id, job.vision->type, job.vision->bytes);
        return {};
    };
    // A failure is logged but does not end the job: the password may still open other PDFs,
    // whatever became of this attachment.
    if (auto done = run(); !done) failed(job.attachment_id, done.error().message);
    if (!job.reopen) return;
    auto opened = reopen_waiting(job.state, job.bound, job.attachment_id);
    if (!opened) core::logging::write("[附件] 用记住的密码再试没做完：{}", opened.error().message);
    else if (*opened > 0) core::logging::write("[附件] 用记住的密码打开了 {} 个附件", *opened);
}

Counts counts() { return pool().counts(); }

std::size_t quit() { return pool().quit(); }

}  // namespace tidepost::attachments::jobs
