/*
 * Reads and changes a mailbox's signature row through one chain in each handler: connect to the
 * remote side, find the mailbox, load the stored row, and turn the result into JSON. The first
 * failure ends the handler with its own error. The two writing handlers check the team role and
 * the request before they look up the mailbox. Each store call takes the HTML and the image list
 * together, so an upload passes the stored HTML back unchanged, while a save narrows the images to
 * those its HTML refers to. Nothing is kept here between calls.
 */
#include "outgoing/mailboxes.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "mail/mailbox_access.hpp"
#include "mail/mailboxes.hpp"
#include "server/serverdb.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace tidepost::outgoing::mailboxes {

using nlohmann::json;
namespace signature_content = mail::wire::signature;

namespace {

// Applies to the HTML as sent, before cleaning; the smaller limit below applies to what cleaning
// leaves. Both count characters, not bytes.
constexpr std::size_t kMaxHtmlChars = 100'000;
constexpr std::size_t kMaxCleanedChars = 20'000;
// 5 MiB, that is 5,242,880 bytes; a file of exactly this size still passes.
constexpr std::size_t kMaxUploadBytes = 5 * 1024 * 1024;
// Long signatures are cut to this many characters in the audit record, for the old and the new
// text separately.
constexpr std::size_t kAuditTextChars = 2'000;

// The same test guards both writing handlers and fills "canEdit" in the read handler, so the page
// offers editing to exactly those whose save gets past the role check.
bool is_team_admin(const account::remote::Remote& remote) { return remote.scope.team_role == "team_admin"; }

api::http::ApiError only_admins() { return api::http::ApiError(403, "只有邮箱管理员可以修改签名"); }
api::http::ApiError too_long() { return api::http::ApiError(400, "签名太长了，请删减一些内容"); }

// Compares ids only, and in order: lists holding the ids 1, 2 and 2, 1 count as different, so a
// mere reordering is still stored.
bool same_images(const std::vector<signature_content::StoredImage>& a, const std::vector<signature_content::StoredImage>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id) return false;
    return true;
}

// The "keep" field: a JSON array of texts, lower-cased; anything else keeps nothing.
std::set<std::string, std::less<>> keep_set(const api::http::Form& form) {
    std::set<std::string, std::less<>> keep;
    const auto texts = form.texts("keep");
    if (texts.empty()) return keep;
    // Only the first "keep" field is read; further ones are ignored.
    auto value = api::http::read_json(core::util::trim(texts.front()));
    if (!value || !value->is_array()) return keep;
    for (const auto& id : *value) {
        // One element that is not text voids the whole list: ["a", 5] keeps nothing rather than
        // just "a".
        if (!id.is_string()) return {};
        keep.insert(core::util::ascii_lower(id.get<std::string>()));
    }
    return keep;
}

// A failed read or store as `signature_failure` words it.
template <class T>
std::expected<T, api::http::ApiError> reworded(std::expected<T, api::http::ApiError> result, std::string_view step) {
    // The step's wording is built and applied at once, and only on failure; a good result passes
    // through untouched.
    if (!result) return std::unexpected(signature_failure(step)(std::move(result.error())));
    return result;
}

}  // namespace

// `row` may be null for a mailbox without a stored signature: the html is then empty, the image
// list empty and updatedAt null. A signature made of an image alone has no text, so "isSet" also
// looks for an image tag.
json signature_view(std::string_view email, const signature_content::SignatureRow* row, bool can_edit) {
    const std::string html = row ? row->html : std::string();
    return json{{"email", email},
                {"html", html},
                {"images", row ? signature_content::image_views(row->images) : json::array()},
                {"isSet", html.find("<img") != std::string::npos || !signature_content::text(html).empty()},
                {"updatedAt", row ? json(row->updated_at) : json()},
                {"canEdit", can_edit}};
}

std::function<api::http::ApiError(api::http::ApiError)> signature_failure(std::string_view step) {
    // The step is copied into the closure because the returned function may outlive the text that
    // the view points to.
    return [step = std::string(step)](api::http::ApiError e) {
        if (e.status != 502) return e;
        return api::http::ApiError(502, step + "失败，请稍后再试");
    };
}

// Runs after the signature has been stored and returns nothing, so a failed audit write neither
// undoes the save nor changes the answer.
void audit(const account::remote::Remote& remote, std::string_view mailbox_id, json changes) {
    auto row = account::remote::audit_row(remote.scope, "mailbox.signature_update", "mailbox_connection", mailbox_id,
                                          std::move(changes));
    auto written = remote.db->write(remote.token, "POST", "audit_logs", server::serverdb::Query(), row);
    if (!written) core::logging::write("[MAILBOX] 写审计失败：{}", written.error().text());
}

api::http::Result signature(const core::state::AppState& state, std::string_view mailbox_id) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto mailbox = mail::mailboxes::team_mailbox(*remote, mailbox_id, "邮箱不存在或无权访问");
    if (!mailbox) return std::unexpected(std::move(mailbox.error()));
    auto stored = reworded(mail::mailbox_access::load_signature(*remote, mailbox->email), "读取签名");
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Points into `stored`, which must stay alive until the view is built; null when no signature
    // is stored.
    const auto* row = *stored ? &(*stored)->row : nullptr;
    return api::http::Resp::json(signature_view(mailbox->email, row, is_team_admin(*remote)));
}

api::http::Result save_signature(const core::state::AppState& state, std::string_view mailbox_id, const api::http::Req& req) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    // The role is checked before the body is parsed, so a member without the role gets 403
    // whatever the request holds.
    if (!is_team_admin(*remote)) return std::unexpected(only_admins());

    // one JSON object naming "html" once, as text
    auto body = req.body.empty() ? std::nullopt : api::http::read_json(req.body, true);
    // Points into `body`. An empty body, unreadable JSON and an "html" that is absent or not text
    // all end in the same 400 below.
    const std::string* html = body ? api::http::text_member(*body, "html") : nullptr;
    if (!html) return std::unexpected(api::http::ApiError(400, "签名内容格式不对"));
    if (core::util::char_length(*html) > kMaxHtmlChars) return std::unexpected(too_long());

    auto mailbox = mail::mailboxes::team_mailbox(*remote, mailbox_id, "邮箱不存在或无权操作");
    if (!mailbox) return std::unexpected(std::move(mailbox.error()));
    auto stored = reworded(mail::mailbox_access::load_signature(*remote, mailbox->email), "保存签名");
    if (!stored) return std::unexpected(std::move(stored.error()));
    const signature_content::SignatureRow* before = *stored ? &(*stored)->row : nullptr;
    // A named empty list lets `images` be a reference in both cases, without copying the stored
    // images.
    const std::vector<signature_content::StoredImage> no_images;
    const auto& images = before ? before->images : no_images;

    // Cleaning takes the stored images as well, which is why the row is loaded first. The second
    // length check must follow it, since it measures the cleaned text.
    const std::string cleaned = signature_content::clean_html(*html, images);
    if (core::util::char_length(cleaned) > kMaxCleanedChars) return std::unexpected(too_long());
    auto kept = signature_content::referenced(cleaned, images);
    // An unchanged signature is answered from the stored row, with no write, no audit record and
    // the old updatedAt. Without a stored row this shortcut is not taken, so even an empty
    // signature is stored the first time.
    if (before && same_images(kept, before->images) && cleaned == before->html)
        return api::http::Resp::json(signature_view(mailbox->email, before, true));

    auto written = reworded(mail::mailbox_access::store_signature(*remote, mailbox->email, cleaned, kept), "保存签名");
    if (!written) return std::unexpected(std::move(written.error()));
    // Reached only after a successful store. Old and new signatures are recorded as plain text,
    // with the number of images kept.
    audit(*remote, mailbox_id,
          json{{"mailbox_email", mailbox->email},
               {"before", before ? core::util::char_prefix(signature_content::text(before->html), kAuditTextChars) : std::string()},
               {"after", core::util::char_prefix(signature_content::text(cleaned), kAuditTextChars)},
               {"images", kept.size()}});
    return api::http::Resp::json(signature_view(mailbox->email, &*written, true));
}

// Adds one image to the stored list without touching the HTML. The file is checked and inspected
// before the mailbox is looked up, so a bad upload costs no read of the signature. The page then
// has to save HTML that uses the image, because a save keeps only the images referred to.
api::http::Result upload_signature_image(const core::state::AppState& state, std::string_view mailbox_id,
                                         const api::http::Req& req) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (!is_team_admin(*remote)) return std::unexpected(only_admins());
    auto form = req.form();
    if (!form) return std::unexpected(std::move(form.error()));
    const auto files = form->files("image");
    if (files.empty()) return std::unexpected(api::http::ApiError(400, "没有收到图片，请重新选择"));
    // Checked before the inspection, so an oversized file is never examined. Only the first file
    // named "image" counts.
    if (files.front()->bytes.size() > kMaxUploadBytes) return std::unexpected(api::http::ApiError(400, "图片不能超过 5MB"));
    const auto keep = keep_set(*form);
    auto inspected = signature_content::inspect_image(files.front()->bytes);
    if (!inspected) return std::unexpected(api::http::ApiError(400, inspected.error()));

    auto mailbox = mail::mailboxes::team_mailbox(*remote, mailbox_id, "邮箱不存在或无权操作");
    if (!mailbox) return std::unexpected(std::move(mailbox.error()));
    auto stored = reworded(mail::mailbox_access::load_signature(*remote, mailbox->email), "上传图片");
    if (!stored) return std::unexpected(std::move(stored.error()));
    const std::vector<signature_content::StoredImage> no_images;
    const auto& images = *stored ? (*stored)->row.images : no_images;
    // The result is a pair: the full list to store, and the new image, which alone goes into the
    // answer.
    auto added = signature_content::add_image(images, keep, *inspected);
    if (!added) return std::unexpected(api::http::ApiError(400, added.error()));

    // The store call takes both parts, so the current HTML must be handed back or the upload would
    // replace it; it is empty when no signature exists yet.
    const std::string html = *stored ? (*stored)->row.html : std::string();
    auto written = reworded(mail::mailbox_access::store_signature(*remote, mailbox->email, html, added->first), "上传图片");
    if (!written) return std::unexpected(std::move(written.error()));
    return api::http::Resp::json(json{{"image", signature_content::image_views({added->second}).at(0)}});
}

}  // namespace tidepost::outgoing::mailboxes
