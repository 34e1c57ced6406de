/*
 * Answers the attachment requests of one e-mail by joining two records of each attachment: the
 * local row, which leads to the content, and the shared server row, which carries the processing
 * state. Listing goes on without the server state when that cannot be read, while unlocking and
 * repeating a vision run first resolve their attachment through load_target and stop when that
 * fails. Both write the server row before they hand the slow analysis to the background jobs, so
 * the answer goes out before that work ends. Installing the handlers also hooks the attachment
 * round into the mail processing loop.
 */
#include "attachments/routes.hpp"

#include "account/ai.hpp"
#include "api/route.hpp"
#include "attachments/passwords.hpp"
#include "attachments/email_routes.hpp"
#include "attachments/read/extract.hpp"
#include "attachments/round.hpp"
#include "attachments/rows/server_rows.hpp"
#include "attachments/unlock_tries.hpp"
#include "attachments/vision.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "mail/emails.hpp"
#include "mail/mailbox.hpp"
#include "mail/sync.hpp"
#include "server/serverdb.hpp"

#include <fmt/format.h>

namespace tidepost::attachments::routes {

// Wires this code into the rest of the program: the loop step and the handlers become reachable
// through this call alone. The lambdas capture nothing, so state reaches them with each call.
void install() {
    mail::sync::install_steps([](mail::sync::Steps& s) {
        // The round takes mailbox ids only, so the access records are reduced to their ids, in the
        // same order.
        s.attachments = [](const core::state::AppState& state, const std::vector<mail::MailboxAccess>& mailboxes) {
            std::vector<std::string> ids;
            ids.reserve(mailboxes.size());
            for (const auto& m : mailboxes) ids.push_back(m.id);
            run(state, ids);
        };
    });
    api::set_handler("attachments::list", [](api::Call& c) { return list(c.state, c.arg(0)); });
    // The path carries the e-mail id only; the attachment id and the password come in the request
    // body. The vision retry below takes both ids from the path arguments instead.
    api::set_handler("attachments::unlock", [](api::Call& c) { return unlock(c.state, c.arg(0), c.req); });
    api::set_handler("attachments::retry_vision", [](api::Call& c) { return retry_vision(c.state, c.arg(0), c.arg(1)); });
    api::set_handler("attachment_passwords::list", [](api::Call& c) { return passwords::list(c.state, c.req); });
    api::set_handler("attachment_passwords::update_keyword",
                     [](api::Call& c) { return passwords::update_keyword(c.state, c.req); });
    api::set_handler("attachment_passwords::delete", [](api::Call& c) { return passwords::remove(c.state, c.req); });
}

}  // namespace tidepost::attachments::routes

namespace tidepost::attachments {

// Resolves a pair of ids to everything a handler needs: the e-mail, the local row, the
// attachment's bytes and, when one matches, the server row. The e-mail is looked up on the server
// first, within the caller's organization and team, so an id from another team or a deleted e-mail
// ends in 404 before local data is touched. A target without a server row is a success here, and
// the caller decides what that means.
std::expected<Target, api::http::ApiError> load_target(const core::state::AppState& state,
                                                       const account::remote::Remote& remote, std::string_view email_id,
                                                       std::string_view attachment_id) {
    using Error = api::http::ApiError;
    if (!state.gateway) return std::unexpected(account::ai::error("AI_SERVICE_UNAVAILABLE"));
    server::serverdb::Query q;
    q.param("select", kEmailColumns)
        .filter("organization_id", "eq", remote.scope.organization_id)
        .filter("team_id", "eq", remote.scope.team_id)
        .filter("id", "eq", email_id)
        .filter("deleted_at", "is", "null");
    auto email = remote.row("email_messages", q);
    if (!email) return std::unexpected(std::move(email.error()));
    if (!*email) return std::unexpected(Error(404, std::string(kNotFound)));
    // Has to come before local_rows, which reads this computer's database: the e-mail must be
    // stored here for its attachments to be found.
    if (auto local = mail::emails::ensure_local(state, email_id); !local) return std::unexpected(std::move(local.error()));

    auto conn = state.db.conn();
    if (!conn) return std::unexpected(Error::from_db(conn.error()));
    auto rows = local_rows(*conn, email_id);
    if (!rows) return std::unexpected(Error::from_db(rows.error()));
    auto parts = load_parts(*conn, email_id, *rows, true);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto server = server_rows(remote, email_id);
    if (!server) return std::unexpected(std::move(server.error()));

    // The id may be a local id, the linked server id, or the id of a server row not linked yet,
    // because list_item hands out the server id when a row matches and the local id otherwise. A
    // client that still holds a local id from an earlier listing therefore reaches the same
    // attachment after the row was registered. The first match wins.
    Local* found = nullptr;
    for (auto& r : *rows) {
        if (r.id == attachment_id || (r.server_id && *r.server_id == attachment_id)) {
            found = &r;
            break;
        }
        if (const auto* row = find_row(r, *server)) {
            const auto* id = api::http::text_member(*row, "id");
            if (id && *id == attachment_id) {
                found = &r;
                break;
            }
        }
    }
    if (!found) return std::unexpected(Error(404, std::string(kNotFound)));
    std::optional<nlohmann::json> row;
    // The pairing is stored on the local row as soon as it is known, so later lookups can compare
    // server_id directly. The row is copied out because the fetched rows end with this function.
    if (const auto* matched = find_row(*found, *server)) {
        if (auto linked = link(*conn, *found, *matched); !linked) return std::unexpected(Error::from_db(linked.error()));
        row = *matched;
    }
    // part_index is a position in the parts just loaded, so with 2 parts an index of 2 is already
    // out of range. That is answered with 410, not 404: the attachment is known, but its content
    // is not held here.
    if (found->part_index >= parts->size()) return std::unexpected(Error(410, std::string(kNotStored)));
    return Target{Work{Email::from_row(**email), state, state.gateway, remote}, std::move(*found),
                  std::move((*parts)[found->part_index]), std::move(row)};
}

}  // namespace tidepost::attachments

namespace tidepost::attachments {

namespace {

using nlohmann::json;

// The server keys an item passes through, with their value when no server
// row matches.
const std::vector<std::pair<const char*, json>>& server_keys() {
    // Built once, on first use. Each key serves two purposes: it names a column to copy, and its
    // value stands in when there is no server row, which makes an unregistered attachment look
    // like one still waiting to be processed.
    static const std::vector<std::pair<const char*, json>> keys = {
        {"extraction_status", "pending"}, {"analysis_status", "pending"}, {"analysis_summary", nullptr},
        {"analysis_labels", json::array()}, {"analysis_risk_level", nullptr}, {"analysis_entities", json::object()},
        {"analysis_reason", nullptr},      {"password_required", false},  {"scan_suspected", false},
        {"parsed_by", nullptr},            {"parser_status", nullptr},    {"parser_error", nullptr},
        {"parsed_at", nullptr},            {"password_memory_id", nullptr},
    };
    return keys;
}

}  // namespace

// Builds one entry of the list. File facts such as name and size come from the local row,
// processing state from the server row; a null `row` is allowed and gives the local id with the
// default states.
json list_item(const Local& local, const json* row) {
    json item = {{"id", row ? api::http::member_or_null(*row, "id") : json(local.id)},
                 {"filename", local.filename},
                 {"content_type", local.content_type},
                 {"size_bytes", local.size_bytes},
                 {"content_disposition", "attachment"},
                 {"content_id", local.content_id ? json(*local.content_id) : json()}};
    for (const auto& [key, fallback] : server_keys()) {
        if (!row) {
            item[key] = fallback;
            continue;
        }
        // With a matched row, a null column stays null and does not take the default: a null
        // extraction_status is sent as null, while an attachment without a row gets "pending".
        // Arrays and objects are the exception, so a client can walk analysis_labels without a
        // null check.
        const auto& value = api::http::member_or_null(*row, key);
        if (!value.is_null()) item[key] = value;
        else if (fallback.is_array() || fallback.is_object()) item[key] = fallback;
        else item[key] = nullptr;
    }
    item["created_at"] = local.created_at;
    return item;
}

// Needs the local store to succeed but not the server. A failed connection or read is logged and
// leaves the server rows empty, so every attachment is still listed, with default states and its
// local id.
api::http::Result list(const core::state::AppState& state, std::string_view email_id) {
    using Error = api::http::ApiError;
    if (auto local = mail::emails::ensure_local(state, email_id); !local) return std::unexpected(std::move(local.error()));
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(Error::from_db(conn.error()));
    auto rows = local_rows(*conn, email_id);
    if (!rows) return std::unexpected(Error::from_db(rows.error()));
    if (auto filled = load_parts(*conn, email_id, *rows, false); !filled) return std::unexpected(std::move(filled.error()));

    account::remote::Rows server;
    auto remote = account::remote::connect(state);
    // A placeholder that is overwritten on both branches below; it is there because the type needs
    // a value and the connection's own error should reach the log.
    std::expected<account::remote::Rows, Error> read = std::unexpected(Error(502, ""));
    if (remote) read = server_rows(*remote, email_id);
    else read = std::unexpected(std::move(remote.error()));
    if (read) server = std::move(*read);
    else core::logging::write("[附件] 读服务端附件状态失败：{}", read.error().message);

    json items = json::array();
    for (auto& local : *rows) {
        const json* row = find_row(local, server);
        // Links while listing, so merely opening an e-mail pairs its local rows with the server's.
        // Unlike a failed server read, a failed local write ends the request.
        if (row)
            if (auto linked = link(*conn, local, *row); !linked) return std::unexpected(Error::from_db(linked.error()));
        items.push_back(list_item(local, row));
    }
    return api::http::Resp::json({{"attachments", std::move(items)}});
}

}  // namespace tidepost::attachments

namespace tidepost::attachments {

namespace {

using nlohmann::json;
using Error = api::http::ApiError;

Error busy() { return Error(409, "这个附件正在处理，请稍后再试"); }

}  // namespace

// Tries one password on one attachment. The order matters: the server row must exist before tries
// can be counted under its id, a turn must be won before the reader starts, and the text must be
// settled before the background job is queued. The answer's "queued" tells whether an analysis
// follows, and "remember" whether the password was really kept.
api::http::Result unlock(const core::state::AppState& state, std::string_view email_id, const api::http::Req& req) {
    const json body = req.json().value_or(json::object());
    const std::string attachment_id(core::util::trim(api::http::text_or_empty(body, "attachmentId")));
    std::string password = api::http::text_or_empty(body, "password");
    // Only the JSON value true counts; a string "true" or a number 1 leaves the password
    // unremembered.
    const bool remember = api::http::member_or_null(body, "remember") == json(true);
    if (attachment_id.empty() || password.empty() || core::util::char_length(password) > kMaxPassword)
        return std::unexpected(Error(400, "请输入有效的附件密码"));
    // Wipes the password on every return from here on, early errors included. It holds a
    // reference, so `password` must stay in place and must not be moved into a call below.
    struct Wiped {
        std::string& p;
        ~Wiped() { passwords::wipe(p); }
    } wiped{password};

    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto target = load_target(state, *remote, email_id, attachment_id);
    if (!target) return std::unexpected(std::move(target.error()));
    auto& local = target->local;
    // An attachment the round has not reached yet has no server row, so one is registered now.
    // Success without a row is answered as busy with 409, and the client may try again.
    if (!target->row) {
        auto made = register_row(target->work, local);
        if (!made) return std::unexpected(std::move(made.error()));
        if (!*made) return std::unexpected(busy());
        target->row = std::move(**made);
    }
    // Refers into target->row, so it can be bound only after the registration above has filled it.
    const json& row = *target->row;
    auto conn = state.db.conn();
    if (!conn) return std::unexpected(Error::from_db(conn.error()));
    if (auto linked = link(*conn, local, row); !linked) return std::unexpected(Error::from_db(linked.error()));
    const std::string server_id = api::http::text_or_empty(row, "id");

    // Wrong passwords in a row make the next try wait; a waiting try starts no reader.
    auto& tries = unlock_tries::tries();
    // Built from team and server row id, as in "team1/row9", so wrong tries on one attachment do
    // not slow down another.
    const auto tries_key = remote->scope.team_id + "/" + server_id;
    const auto turn = tries.begin(tries_key);
    if (turn.kind == unlock_tries::Tries::Turn::Kind::Busy) return std::unexpected(busy());
    if (turn.kind == unlock_tries::Tries::Turn::Kind::Wait)
        return api::http::Resp::json({{"error", fmt::format("密码试错太多次，请 {} 秒后再试", turn.seconds)}, {"retryAfter", turn.seconds}}, 429);
    // Gives the turn back on any exit that reports neither a right nor a wrong password, such as a
    // reader failure; otherwise the attachment could stay busy. It is created after the Busy and
    // Wait returns, because those never received a turn to give back.
    struct Settled {
        unlock_tries::Tries& tries;
        const std::string& key;
        bool settled = false;
        ~Settled() { if (!settled) tries.done(key); }
    } settled{tries, tries_key};

    // The result has three layers. The outer error means the reader could not do its work, which
    // is answered with 503 and leaves the row as it was. The inner error is a verdict on the file,
    // and inside a success the text itself may still be absent.
    auto read = read::extract(local.filename, local.content_type, target->bytes, password);
    if (!read) return std::unexpected(Error(503, fmt::format("附件 {} 暂时读不了：{}", local.filename, read.error())));
    auto& outcome = *read;
    if (!outcome && outcome.error().kind == read::Failure::Kind::PasswordRequired) {
        // Set before the call, since wrong() itself ends the turn and the destructor must not
        // report it a second time.
        settled.settled = true;
        const bool first_of_run = tries.wrong(tries_key);
        // a file read before (with no password) keeps what was read; a run
        // of wrong tries marks the row once
        if (first_of_run && api::http::member_or_null(row, "extraction_status") != json("completed"))
            if (auto marked = mark_password(*remote, server_id, kWrongPassword);
                !marked)
                return std::unexpected(std::move(marked.error()));
        return std::unexpected(Error(400, std::string(kWrongPassword)).with_code("wrong_password"));
    }
    if (outcome) {
        settled.settled = true;
        tries.right(tries_key);
    }
    // The file failed for a reason other than its password, so the try counts as neither right nor
    // wrong. The server row is marked first: if that fails, the local row is not set processed.
    if (!outcome) {
        const auto& message = outcome.error().message;
        if (auto marked = mark_failed(*remote, server_id, message); !marked) return std::unexpected(std::move(marked.error()));
        if (auto done = set_processed(*conn, local.id); !done) return std::unexpected(Error::from_db(done.error()));
        return std::unexpected(Error(422, fmt::format("附件打不开：{}", core::util::char_prefix(message, 200))));
    }

    bool remembered = false;
    if (remember) {
        const auto* keyword = api::http::text_member(body, "rememberKeyword");
        const bool team_wide = api::http::member_or_null(body, "rememberScope") == json("team");
        // Remembering is a side benefit: a failure is logged and the unlock goes on. "skipped" is
        // a success that stored nothing, so it also gives remembered = false, and no other
        // attachments are tried again.
        auto word = passwords::remember(state, server_id, password, team_wide,
                                        keyword ? std::optional<std::string>(*keyword) : std::nullopt);
        if (!word) core::logging::write("[附件] 记住附件密码失败：{}", word.error().message);
        else remembered = *word != "skipped";
    }

    std::string text;
    bool pdf = false;
    if (*outcome) {
        text = read::clean(local.filename, local.content_type, **outcome);
        // True only for a PDF that opened and gave text of which nothing was left after
        // read::clean. When the reader returned no text at all, the flag stays false even for a
        // PDF.
        pdf = text.empty() && read::is_pdf(local.filename, local.content_type);
    }
    if (text.empty()) {
        if (auto marked = mark_unreadable(*remote, server_id, pdf); !marked) return std::unexpected(std::move(marked.error()));
        if (auto done = set_processed(*conn, local.id); !done) return std::unexpected(Error::from_db(done.error()));
        // There is nothing to analyse here, but a newly remembered password may open other
        // attachments, so the job is queued without text or vision, for its reopen step alone.
        if (remembered)
            jobs::continue_in_background(state, std::string(email_id), local, server_id, std::nullopt, std::nullopt, true);
        return api::http::Resp::json({{"queued", false}, {"remember", remembered}});
    }
    // Cut before both uses, so the stored text and the analysed text are the same. Settling comes
    // first because the job takes the string over by move, and because a failed settlement must
    // not start an analysis.
    text = core::util::char_prefix(text, kMaxText);
    if (auto opened = settle_opened(target->work, local, server_id, text); !opened)
        return std::unexpected(std::move(opened.error()));
    jobs::continue_in_background(state, std::string(email_id), local, server_id, std::nullopt, std::move(text), remembered);
    return api::http::Resp::json({{"queued", true}, {"remember", remembered}});
}

}  // namespace tidepost::attachments

namespace tidepost::attachments {

namespace {

using nlohmann::json;
using Error = api::http::ApiError;
using server::serverdb::Query;

std::string text_or_blank(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Why the row cannot be handed to vision again, or none.
std::optional<Error> refusal(const json& row, std::chrono::system_clock::time_point now, bool& stale_queue) {
    // A retry needs a finished earlier record: parser_id must be null and parsed_by must start
    // with the vision label. A queued record is refused until it is older than kQueuedStale, and
    // one exactly that old is still refused, as is one whose time cannot be parsed. Completed runs
    // are refused when they have no error or only the cut note; a completed run with another error
    // passes, and so does a skipped one.
    const auto& parsed_by = api::http::member_or_null(row, "parsed_by");
    const auto& status = api::http::member_or_null(row, "parser_status");
    const auto& error = api::http::member_or_null(row, "parser_error");
    if (!api::http::member_or_null(row, "parser_id").is_null() || !parsed_by.is_string() ||
        !parsed_by.get_ref<const std::string&>().starts_with("AI 识别"))
        return Error(409, "这个附件没有交给过 AI 识别");
    if (status == json("queued")) {
        const auto at = parse_time(api::http::member_or_null(row, "parsed_at"));
        if (!at || now - *at <= kQueuedStale) return Error(409, "正在交给 AI 识别，请稍等");
        stale_queue = true;
        return std::nullopt;
    }
    if (parsed_by != json(kVisionSkippedLabel) && status == json("completed")) {
        if (error.is_null()) return Error(409, "AI 识别已经读出文字，不用重新识别");
        if (error == json(kCutNote)) return Error(409, "AI 识别已经读出了一部分（到了单次输出上限），重新识别也只能读出这么多");
    }
    return std::nullopt;
}

// Reduces the decision to one word that steers the rest of retry_vision and goes into the audit:
// "ok", "limit", "error" for a failed call, or the skip reason itself.
std::string outcome_code(const std::expected<VisionDecision, Error>& decision) {
    if (!decision) return "error";
    switch (decision->kind) {
    case VisionDecision::Kind::Queued: return "ok";
    case VisionDecision::Kind::Limited: return "limit";
    case VisionDecision::Kind::Skipped: return decision->value;
    }
    return "error";
}

}  // namespace

// Runs vision again on an attachment whose earlier run gave no usable result. It claims the row by
// clearing the earlier record, asks queue_vision for a decision, puts the record back if nothing
// came of it, and starts the job only on "ok".
api::http::Result retry_vision(const core::state::AppState& state, std::string_view email_id,
                               std::string_view attachment_id) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto target = load_target(state, *remote, email_id, attachment_id);
    if (!target) return std::unexpected(std::move(target.error()));
    if (!target->row) return std::unexpected(Error(404, std::string(kNotFound)));
    const json& row = *target->row;
    const auto now = std::chrono::system_clock::now();
    bool stale_queue = false;
    if (auto refused = refusal(row, now, stale_queue)) return std::unexpected(std::move(*refused));
    const bool was_refusal = api::http::member_or_null(row, "parsed_by") == json(kVisionSkippedLabel);
    // Kept in the shape of an update, so it can be written back unchanged. parser_id can be a
    // plain null because refusal() lets no other value through.
    const json earlier = {{"parser_id", nullptr},
                          {"parsed_by", api::http::member_or_null(row, "parsed_by")},
                          {"parser_status", api::http::member_or_null(row, "parser_status")},
                          {"parser_error", api::http::member_or_null(row, "parser_error")},
                          {"parsed_at", api::http::member_or_null(row, "parsed_at")}};
    const std::string row_id = text_or_blank(api::http::member_or_null(row, "id"));

    // The filters make this update a claim: it applies only while the row still looks as it did
    // when read. Of two retries that both saw "failed", the first clears the status and the second
    // matches no row and gets 409. For a stale queue the status is not enough, since the first
    // retry may have set "queued" again; its new parsed_at then keeps the second out.
    Query reset;
    reset.param("select", "id")
        .filter("id", "eq", row_id)
        .filter("parser_status", "eq", text_or_blank(earlier["parser_status"]))
        .filter("parser_id", "is", "null");
    // a stale "queued" record is taken only while it is still that record
    if (stale_queue) reset.filter("parsed_at", "eq", text_or_blank(earlier["parsed_at"]));
    auto cleared = remote->update("email_attachments", reset,
                                  {{"parser_id", nullptr},
                                   {"parsed_by", nullptr},
                                   {"parser_status", nullptr},
                                   {"parser_error", nullptr},
                                   {"parsed_at", nullptr},
                                   {"updated_at", core::util::now_iso()}});
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    if (cleared->empty()) return std::unexpected(Error(409, "这个附件正在处理，请稍后再试"));

    const auto& local = target->local;
    // A remembered password on the row already proves encryption. Otherwise a PDF is opened
    // without a password, and only a demand for one counts; if the reader itself fails, the file
    // is treated as not encrypted.
    bool encrypted = !api::http::member_or_null(row, "password_memory_id").is_null();
    if (!encrypted && read::is_pdf(local.filename, local.content_type)) {
        auto plain = read::extract(local.filename, local.content_type, target->bytes);
        encrypted = plain && !*plain && plain->error().kind == read::Failure::Kind::PasswordRequired;
    }
    auto decision = queue_vision(target->work, local, row_id, target->bytes, encrypted, true);
    if (!decision) core::logging::write("[附件] 重新识别入队失败：{}", decision.error().message);
    const auto code = outcome_code(decision);

    // An error or a skip leaves no new run, so the earlier record returns and the attachment can
    // be retried later. The filter on a null status keeps this from overwriting a record written
    // since the reset.
    if (code != "ok" && code != "limit") {
        Query back;
        back.param("select", "id").filter("id", "eq", row_id).filter("parser_status", "is", "null");
        if (auto put = remote->update("email_attachments", back, earlier); !put)
            core::logging::write("[附件] 放回上一次的识别记录失败：{}", put.error().message);
    }
    const auto earlier_at = parse_time(earlier["parsed_at"]);
    // The reset removed the earlier run from the row, so this event keeps its label and error. It
    // is written only for a real run, not a skip, whose time falls in the current vision day, with
    // the day's first instant included. Failing to write it does not stop the retry.
    if (!was_refusal && earlier_at && *earlier_at >= start_of_vision_day(now) && (code == "ok" || code == "limit")) {
        const auto& error = earlier["parser_error"];
        std::optional<std::string> reason;
        if (error.is_string()) reason = core::util::char_prefix(error.get_ref<const std::string&>(), 500);
        auto event = remote->add_action_event(
            email_id, "attachment_vision_retry", reason ? std::optional<std::string_view>(*reason) : std::nullopt,
            {{"title", fmt::format("重新识别附件「{}」", core::util::char_prefix(local.filename, 80))},
             {"attachment_id", row_id},
             {"vision_label", earlier["parsed_by"]}});
        if (!event) core::logging::write("[附件] 记录重新识别失败：{}", event.error().message);
    }
    // Audited for each outcome once the row was claimed, including an error or a skip; requests
    // refused before that leave no entry.
    json details = {{"filename", core::util::char_prefix(local.filename, 200)},
                    {"email_message_id", email_id},
                    {"previous",
                     {{"parsed_by", earlier["parsed_by"]},
                      {"parser_status", earlier["parser_status"]},
                      {"parser_error", earlier["parser_error"].is_string()
                                           ? json(core::util::char_prefix(earlier["parser_error"].get<std::string>(), 300))
                                           : json()}}},
                    {"result", code}};
    // Reading decision->value is valid here because "limit" can come only from a decision that
    // succeeded.
    if (code == "limit") details["detail"] = core::util::char_prefix(decision->value, 300);
    remote->audit("ai_vision.retry", "email_attachment", row_id, std::move(details));

    if (code == "ok") {
        // For a queued decision the value is the content type for vision. The bytes are copied
        // into the request, as the job outlives this call and its target.
        jobs::continue_in_background(state, std::string(email_id), local, row_id,
                                     jobs::VisionRequest{decision->value, target->bytes}, std::nullopt);
        return api::http::Resp::json(
            {{"success", true}, {"queued", true}, {"message", "已重新交给 AI 识别，稍等一会儿刷新就能看到结果"}});
    }
    // A reached limit is reported as success with queued = false and the limit's own message,
    // whereas a skip or an error ends in 400 with the text for its code.
    if (code == "limit")
        return api::http::Resp::json(
            {{"success", true}, {"queued", false}, {"message", fmt::format("没有交给 AI 识别：{}", decision->value)}});
    return std::unexpected(Error(400, std::string(vision_reason_text(code))));
}

}  // namespace tidepost::attachments
