/*
 * Moves a plug-in between its sharing states and shows beforehand what publishing would share.
 * Each route starts in managed, which yields the caller's access and the stored row or the
 * refusal. publish and publish_preview both pass the row through publishable, which validates it
 * and turns away bill and trip mail by comparing domains and keywords with the embedded provider
 * lists. publish then stores a numbered copy of the content and points the plug-in row at it.
 */
#include "scenes/publish.hpp"

#include "core/pattern.hpp"
#include "core/util.hpp"
#include "providers.hpp"
#include "scenes/catalog/records.hpp"
#include "scenes/definition/rules.hpp"
#include "scenes/definition/validate.hpp"
#include "scenes/edit.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace tidepost::scenes::publish {

using api::http::ApiError;
using api::http::member_or_null;
using api::http::text_member;
using nlohmann::json;
using server::serverdb::Query;

namespace {

// Matched as substrings of the lower-cased keywords, so new entries must be lower case too.
constexpr std::array<std::string_view, 5> kBillWords = {"账单", "还款", "statement", "payment due", "payment reminder"};
constexpr std::array<std::string_view, 8> kTripWords = {"航班", "机票", "值机", "行程", "flight", "itinerary", "check-in", "checkin"};

const core::pattern::Pattern& DOMAINS_LIST() {
    static const core::pattern::Pattern p(R"re("?domains"?:\s*\[([^\]]*)\])re");
    return p;
}
const core::pattern::Pattern& QUOTED() {
    static const core::pattern::Pattern p(R"re("([^"]+)")re");
    return p;
}

// The first call parses the embedded data for both tables, whichever is asked for. A name other
// than "banks" gets the airlines' list. The returned references stay valid because the lists are
// static.
const std::vector<std::string>& provider_domains(const char* table) {
    // Built once per table on first use; only read afterwards.
    static const std::vector<std::string> banks = listed_domains(json::parse(generated::kProvidersJson)["banks"].dump());
    static const std::vector<std::string> carriers =
        listed_domains(json::parse(generated::kProvidersJson)["airlines"].dump());
    return std::string_view(table) == "banks" ? banks : carriers;
}

// Accepts a listed domain or a subdomain of it. Against bank.example (12 characters),
// mail.bank.example (17) has a dot at index 17 - 12 - 1 = 4 and matches, while mybank.example (14)
// has a "y" at index 1 and does not. The size test must come first, or the index could underflow.
bool listed(const std::string& domain, const std::vector<std::string>& list) {
    for (const auto& d : list)
        if (domain == d || (domain.size() > d.size() && domain.ends_with(d) && domain[domain.size() - d.size() - 1] == '.'))
            return true;
    return false;
}

template <std::size_t N>
bool names_any(const std::string& text, const std::array<std::string_view, N>& words) {
    for (auto w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

json texts(const json& definition, const char* name) {
    json out = json::array();
    for (auto& t : definition::strings(member_or_null(definition, name))) out.push_back(std::move(t));
    return out;
}

// The common start: the gate, the id, the plug-in of this space and the
// right to manage it.
std::expected<edit::Owned, ApiError> managed(const core::state::AppState& state, std::string_view id, int missing_status,
                                             const char* what) {
    // missing_status lets publish and publish_preview answer a missing plug-in with 400 where the
    // other two use 404; what completes the text of the 403.
    auto own = edit::owned(state, id, missing_status);
    if (!own) return own;
    if (!catalog::can_manage_scene(own->remote, own->scene))
        return std::unexpected(ApiError(403, std::string("只有创建者或团队管理者可以") + what));
    return own;
}

api::http::Result scene_answer(const account::remote::Remote& remote, const json& scene) {
    return api::http::Resp::json(json{{"item", catalog::scene_json(remote, scene, nullptr, nullptr)}});
}

}  // namespace

std::vector<std::string> listed_domains(std::string_view source) {
    std::vector<std::string> out;
    // Works in two passes: the outer pattern finds a bracketed list, the inner one takes its
    // quoted texts. From "domains": ["Bank.example", "pay.example"] come bank.example and
    // pay.example.
    DOMAINS_LIST().for_each(source, [&](const core::pattern::Match& list) {
        QUOTED().for_each(list.group, [&](const core::pattern::Match& quoted) {
            out.push_back(definition::lower(quoted.group));
            return true;
        });
        return true;
    });
    return out;
}

const std::vector<std::string>& BANK_DOMAINS() { return provider_domains("banks"); }
const std::vector<std::string>& CARRIER_DOMAINS() { return provider_domains("airlines"); }

std::expected<json, ApiError> publishable(const json& scene) {
    auto checked = definition::validate_definition(member_or_null(scene, "definition_json"), true);
    if (!checked) return std::unexpected(ApiError(400, checked.error()));
    const auto domains = definition::strings(member_or_null(*checked, "domains"));
    // Joined with single spaces and then lower-cased, so a phrase is also found across
    // neighbouring keywords: "Payment" followed by "due" gives "payment due".
    std::string keywords;
    for (const auto& k : definition::strings(member_or_null(*checked, "keywords"))) {
        if (!keywords.empty()) keywords += ' ';
        keywords += k;
    }
    keywords = definition::lower(keywords);
    // True when no domain falls outside the list. It would also hold for no domains at all, so it
    // relies on the validation above having required them.
    const auto all_in = [&](const std::vector<std::string>& list) {
        for (const auto& d : domains)
            if (!listed(d, list)) return false;
        return true;
    };
    // Both tests must hold: a plug-in for bank senders with other keywords passes, and so does one
    // with bill keywords once a single domain lies outside the bank list.
    if (all_in(BANK_DOMAINS()) && names_any(keywords, kBillWords))
        return std::unexpected(ApiError(400, "这类邮件请启用官方账单管家，不能发到社区"));
    if (all_in(CARRIER_DOMAINS()) && names_any(keywords, kTripWords))
        return std::unexpected(ApiError(400, "这类邮件请启用官方行程管家，不能发到社区"));
    checked->erase("sampleEmailIds");
    return json{{"name", member_or_null(scene, "name")},
                {"description", member_or_null(scene, "description")},
                {"icon", member_or_null(scene, "icon")},
                {"definition_json", std::move(*checked)}};
}

// Copies named members one by one, so a member added to the definition later stays out of the
// preview until it is listed here. Senders or fields that are not arrays become empty arrays.
json publish_summary(const json& definition) {
    json senders = json::array();
    if (const auto& s = member_or_null(definition, "senders"); s.is_array())
        for (const auto& e : s)
            senders.push_back({{"address", member_or_null(e, "address")}, {"name", member_or_null(e, "name")}});
    json fields = json::array();
    if (const auto& f = member_or_null(definition, "fields"); f.is_array())
        for (const auto& e : f)
            fields.push_back({{"name", member_or_null(e, "name")},
                              {"label", member_or_null(e, "label")},
                              {"hint", member_or_null(e, "hint")},
                              {"type", member_or_null(e, "type")}});
    return {{"domains", texts(definition, "domains")},
            {"senderAddresses", texts(definition, "senderAddresses")},
            {"senders", std::move(senders)},
            {"keywords", texts(definition, "keywords")},
            {"fields", std::move(fields)},
            {"titleTemplate", member_or_null(definition, "titleTemplate")},
            {"nextStepTemplate", member_or_null(definition, "nextStepTemplate")},
            {"doneLabel", member_or_null(definition, "doneLabel")},
            {"reminders", member_or_null(definition, "reminders")}};
}

api::http::Result publish_tenant(const core::state::AppState& state, std::string_view id) {
    auto own = managed(state, id, 404, "发布插件");
    if (!own) return std::unexpected(own.error());
    const auto* status = text_member(own->scene, "status");
    // Only a draft or rejected plug-in moves to tenant. Any other status, public included, is
    // answered as stored with no write, so repeating the call changes nothing.
    if (status && (*status == "draft" || *status == "rejected")) {
        edit::ScenePatch patch;
        patch.status = "tenant";
        auto written = edit::update_scene(own->remote, own->scene, patch);
        if (!written) return std::unexpected(written.error());
        return scene_answer(own->remote, *written);
    }
    return scene_answer(own->remote, own->scene);
}

api::http::Result publish(const core::state::AppState& state, std::string_view id) {
    auto own = managed(state, id, 400, "发布插件");
    if (!own) return std::unexpected(own.error());
    const auto& [remote, scene] = *own;
    auto content = publishable(scene);
    if (!content) return std::unexpected(content.error());
    const std::string scene_id(id);

    // The highest number so far decides the next one: 3 gives 4. No earlier version, or a number
    // that is not an integer, gives 1.
    Query last;
    last.param("select", "version_no").filter("scene_id", "eq", scene_id).order("version_no.desc");
    auto newest = remote.row("user_scene_versions", last);
    if (!newest) return std::unexpected(newest.error());
    std::int64_t number = 1;
    if (*newest)
        if (const auto& n = member_or_null(**newest, "version_no"); n.is_number_integer()) number = n.get<std::int64_t>() + 1;

    const std::string now = core::util::now_iso();
    // The version goes in first because the plug-in row must point at its id. It holds its own
    // copy of the content, so updating the plug-in row does not rewrite it.
    auto inserted = remote.insert("user_scene_versions", json{{"scene_id", scene_id},
                                                              {"version_no", number},
                                                              {"name", (*content)["name"]},
                                                              {"description", (*content)["description"]},
                                                              {"icon", (*content)["icon"]},
                                                              {"definition_json", (*content)["definition_json"]},
                                                              {"published_at", now}});
    // The insert's error needs db_error before it can be returned as an ApiError; the errors of
    // the other calls are passed on as they are.
    if (!inserted) return std::unexpected(account::remote::db_error(std::move(inserted.error())));
    const auto* version_id = inserted->empty() ? nullptr : text_member(inserted->front(), "id");
    if (!version_id) return std::unexpected(ApiError(400, "没能发布到社区"));

    Query q;
    // The organisation is part of the filter, so a row that no longer belongs to it is not
    // changed; an update that returns no row is answered with 400.
    q.filter("id", "eq", scene_id).filter("organization_id", "eq", remote.scope.organization_id);
    auto updated = remote.update("user_scenes", q, {{"status", "public"}, {"public_version_id", *version_id}, {"updated_at", now}});
    if (!updated) return std::unexpected(updated.error());
    if (updated->empty()) return std::unexpected(ApiError(400, "没能发布到社区"));
    return scene_answer(remote, definition::with_definition(std::move(updated->front())));
}

api::http::Result take_down(const core::state::AppState& state, std::string_view id) {
    auto own = managed(state, id, 404, "下架插件");
    if (!own) return std::unexpected(own.error());
    const auto& [remote, scene] = *own;
    Query q;
    q.filter("id", "eq", std::string(id));
    // public_version_id is not cleared, so a plug-in that was published before still counts as a
    // republish in publish_preview.
    auto rows = remote.update("user_scenes", q, {{"status", "taken_down"}, {"updated_at", core::util::now_iso()}});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return scene_answer(remote, scene);
    return scene_answer(remote, definition::with_definition(std::move(rows->front())));
}

api::http::Result publish_preview(const core::state::AppState& state, std::string_view id) {
    auto own = managed(state, id, 400, "发布插件");
    if (!own) return std::unexpected(own.error());
    const auto& [remote, scene] = *own;
    // Uses the same publishable as publish, so content that would be refused there gets the same
    // refusal here, without a write.
    auto content = publishable(scene);
    if (!content) return std::unexpected(content.error());
    return api::http::Resp::json(json{{"name", (*content)["name"]},
                                      {"description", (*content)["description"]},
                                      {"teamScene", !remote.scope.personal},
                                      {"republish", text_member(scene, "public_version_id") != nullptr},
                                      {"status", member_or_null(scene, "status")},
                                      {"summary", publish_summary((*content)["definition_json"])}});
}

}  // namespace tidepost::scenes::publish
