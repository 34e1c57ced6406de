/*
 * Turns recent mail that the caller may see into suggested label groups. suggest checks the role
 * and the app switch, counts the team's mail, samples the visible part and runs the AI;
 * read_suggestions then cleans the result through read_suggestion, which calls itself for the
 * children of a group. One set of used names runs through groups and children in reading order, so
 * the first use of a name wins across the whole proposal. Sorting comes after cleaning, so
 * fallback colours follow the AI's order and not the order shown.
 */
#include "guidance/labels/proposal.hpp"

#include "account/ai.hpp"
#include "account/remote.hpp"
#include "core/util.hpp"
#include "guidance/labels/operations.hpp"
#include "guidance/labels/samples.hpp"
#include "screening/label_ai/classify.hpp"
#include "screening/label_ai/helpers.hpp"
#include "screening/label_ai/access.hpp"
#include "screening/records.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace tidepost::guidance::label_design {

using nlohmann::json;
using screening::label_ai::cut;

namespace {

// The limits on groups and children count raw entries, so an unusable one among the first ten
// still takes a place; the limit on examples counts those kept.
constexpr std::size_t kGroups = 10;
constexpr std::size_t kChildren = 10;
constexpr std::size_t kExamples = 3;
constexpr std::size_t kRequirementsLimit = 500;
// The colours of suggestions without one of their own, by position.
constexpr std::array<std::string_view, 9> kProposalColours = {"amber", "emerald", "indigo", "rose", "sky",
                                                              "teal",  "orange",  "violet", "slate"};

// How much mail a suggestion covers: a number, or a text holding a decimal
// number, as a non-negative whole number.
std::uint64_t mail_count(const json& value) {
    if (!value.is_string()) return screening::label_ai::whole_number(value);
    const auto text = core::util::trim(value.get_ref<const std::string&>());
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // The number must fill the whole trimmed text: "120" gives 120 and "1e3" gives 1000, but
    // "1,200" stops at the comma and "about 120" at the first letter, and both give 0.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
    return screening::label_ai::whole_number(json(d));
}

json examples_of(const json& value) {
    json out = json::array();
    if (!value.is_array()) return out;
    for (const auto& item : value) {
        if (out.size() == kExamples) break;
        if (!item.is_string()) continue;
        auto text = cut(item.get<std::string>(), 500);
        // Compared after the cut, so two texts that differ only beyond the cut count as one.
        if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    return out;
}

}  // namespace

std::optional<json> read_suggestion(const json& raw, std::set<std::string>& used_names, std::size_t index, bool is_child) {
    auto name = proposal_name(api::http::text_or_empty(raw, "name"));
    // The insert is both the test and the claim, and an empty name is refused before it can enter
    // the set. The group's name is taken before its children are read, so a child "billing" under
    // a group "Billing" is dropped.
    if (name.empty() || !used_names.insert(core::util::to_lower(name)).second) return std::nullopt;
    const auto& colour = api::http::member_or_null(raw, "color");
    json children = json::array();
    if (!is_child) {
        const auto& given = api::http::member_or_null(raw, "children");
        if (given.is_array()) {
            // Child positions continue from the group's, counting only kept children, so fallback
            // colours start at the next one: a group at 7 would get violet, its first children
            // slate and then, wrapping round, amber.
            for (std::size_t i = 0; i < given.size() && i < kChildren; ++i)
                if (auto child = read_suggestion(given[i], used_names, index + 1 + children.size(), true))
                    children.push_back(std::move(*child));
        }
    }
    // A missing "recommended" counts as yes; only an explicit false turns it off. Children keep
    // the AI's order.
    return json{{"name", std::move(name)},
                {"description", cut(api::http::text_or_empty(raw, "description"), 500)},
                {"color", is_palette(colour) ? colour : json(kProposalColours[index % kProposalColours.size()])},
                {"count", mail_count(api::http::member_or_null(raw, "count"))},
                {"examples", examples_of(api::http::member_or_null(raw, "examples"))},
                {"recommended", api::http::member_or_null(raw, "recommended") != false},
                {"note", cut(api::http::text_or_empty(raw, "note"), 200)},
                {"children", std::move(children)}};
}

std::expected<json, api::http::ApiError> read_suggestions(const json& result) {
    const json* groups = &api::http::member_or_null(result, "groups");
    // The other key is tried only when "groups" is not an array; an empty "groups" array is taken
    // as it is and ends in the 502.
    if (!groups->is_array()) groups = &api::http::member_or_null(result, "suggestions");
    std::vector<json> kept;
    std::set<std::string> used;
    if (groups->is_array())
        for (std::size_t i = 0; i < groups->size() && i < kGroups; ++i)
            if (auto s = read_suggestion((*groups)[i], used, kept.size(), false)) kept.push_back(std::move(*s));
    if (kept.empty()) return std::unexpected(api::http::ApiError(502, "AI 没有给出分类建议，请再试一次"));
    std::stable_sort(kept.begin(), kept.end(), [](const json& a, const json& b) {
        const bool ra = a["recommended"].get<bool>(), rb = b["recommended"].get<bool>();
        if (ra != rb) return ra;
        return a["count"].get<std::uint64_t>() > b["count"].get<std::uint64_t>();
    });
    return json(std::move(kept));
}

api::http::Result suggest(const api::http::Req& req, const core::state::AppState& state) {
    const auto body = req.json().value_or(json(nullptr));
    const auto requirements = cut(api::http::text_or_empty(body, "requirements"), kRequirementsLimit);

    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (remote->scope.team_role != "team_admin")
        return std::unexpected(api::http::ApiError(403, "只有本团队管理者或账户管理员可以生成分类"));
    auto on = screening::records::app_enabled(*remote);
    if (!on) return std::unexpected(std::move(on.error()));
    if (!*on) return std::unexpected(api::http::ApiError(403, std::string(screening::label_ai::kAppOff)));

    // This count leaves label visibility aside, while "sample" counts only the visible rows read:
    // 500 mails with 60 read and 8 of them hidden give total 500 and sample 52.
    auto counted = screening::label_ai::team_emails(*remote);
    counted.param("select", "id");
    auto total = remote->db->count(remote->token, "email_messages", counted);
    if (!total) return std::unexpected(account::remote::db_error(std::move(total.error())));
    auto catalog = labels::catalog::load_catalog(*remote);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    auto rows = visible_recent(*remote, *catalog, kProposalSamples);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // No visible mail is a normal answer without suggestions, and the AI is not run.
    if (rows->empty()) return api::http::Resp::json({{"total", *total}, {"sample", 0}, {"suggestions", json::array()}});

    json samples = json::array();
    for (const auto& row : *rows) samples.push_back(screening::label_ai::sample(row));
    json input = {{"language", req.lang}, {"sample_emails", samples}};
    if (!requirements.empty()) input["requirements"] = requirements;
    auto result = screening::label_ai::run(state.gateway.get(), *remote, account::ai::LABEL_SUGGESTION, "preview",
                                           {"team", remote->scope.team_id}, input);
    if (!result) return std::unexpected(std::move(result.error()));
    auto suggestions = read_suggestions(*result);
    if (!suggestions) return std::unexpected(std::move(suggestions.error()));
    return api::http::Resp::json({{"total", *total}, {"sample", rows->size()}, {"suggestions", std::move(*suggestions)}});
}

}  // namespace tidepost::guidance::label_design
