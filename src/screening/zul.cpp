/*
 * Asks the classification service for one label and accepts the answer only after several checks.
 * The reply must report success and name a key, its score must reach the threshold, and the key
 * must resolve to an enabled label that the viewer may see. The first check that fails ends the
 * call with a text for the log. Separately, the catalogue's enabled labels are hashed into a
 * fingerprint that becomes part of the request id.
 */
#include "screening/zul.hpp"

#include "account/auth.hpp"
#include "core/logging.hpp"
#include "core/siphash.hpp"
#include "core/util.hpp"
#include "labels/ai_map.hpp"
#include "server/zentrel.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tidepost::screening::zul {

using nlohmann::json;
namespace util = core::util;
using labels::catalog::Catalog;
using labels::catalog::Label;
using labels::ai_map::resolve_key;
using labels::catalog::email_visible_to;

namespace {

// The byte 0xFF does not occur in valid UTF-8, so it marks the end of a field: "ab","c" and
// "a","bc" give different streams.
void append_field(std::string& stream, std::string_view text) {
    stream.append(text);
    stream.push_back('\xFF');
}

// Writes the number as eight bytes, lowest first, whatever the machine's byte order: 1 becomes 01
// followed by seven zero bytes.
void append_count(std::string& stream, std::uint64_t n) {
    for (int i = 0; i < 8; ++i) stream.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

bool blank(std::string_view text) { return util::trim(text).empty(); }

// A finite JSON number as a double.
std::optional<double> finite_number(const json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// An absent member yields a shared null value, so lookups can be chained without checks between
// them. Otherwise the reference points into `object`, which must outlive it.
const json& member(const json& object, const char* name) {
    static const json missing;
    if (!object.is_object()) return missing;
    auto it = object.find(name);
    return it == object.end() ? missing : *it;
}

}  // namespace

std::uint64_t pool_fingerprint(const Catalog& labels) {
    std::vector<const Label*> enabled;
    for (const auto& l : labels)
        if (l.enabled) enabled.push_back(&l);
    // Sorting by key makes the hash independent of catalogue order; labels with equal keys keep
    // their relative order.
    std::stable_sort(enabled.begin(), enabled.end(), [](const Label* a, const Label* b) { return a->key < b->key; });
    std::string stream;
    for (const auto* l : enabled) {
        append_field(stream, l->key);
        append_field(stream, l->name);
        append_field(stream, l->description);
        append_field(stream, l->examples);
        // The count tells a label without a parent from one whose parent key is an empty string.
        if (!l->parent_key) {
            append_count(stream, 0);
        } else {
            append_count(stream, 1);
            append_field(stream, *l->parent_key);
        }
    }
    return core::siphash::siphash13(stream);
}

std::string request_id(std::string_view email_id, const Catalog& labels) {
    // The fixed parts take 8 + 1 + 16 = 25 characters, so the fingerprint stays whole for ids of
    // up to 175 characters.
    const auto id = fmt::format("desktop:{}:{:016x}", email_id, pool_fingerprint(labels));
    return util::char_prefix(id, 200);
}

std::expected<Classification, std::string> classify(const core::state::AppState& state, const Input& input,
                                                    const Catalog& catalogue, std::string_view viewer) {
    if (!state.gateway) return std::unexpected("没配网关");
    json email = {{"subject", input.subject}, {"body", util::char_prefix(input.body, kBodyLimit)}};
    if (!blank(input.sender)) email["sender"] = input.sender;
    if (!blank(input.attachment_summary)) email["attachment_summary"] = input.attachment_summary;
    json payload = {{"request_id", input.request_id}, {"email", std::move(email)}, {"instructions", ""}};

    auto reply = account::auth::call_authed_reply(state, kOperation, std::move(payload));
    if (!reply) {
        core::logging::write("[ZUL] {} 调用失败：{}", input.request_id, reply.error().message);
        return std::unexpected("调用失败：" + reply.error().message);
    }
    const json& body = reply->body;
    // A 2xx status alone is not enough: `success` must be the boolean true, and a missing member
    // or the string "true" counts as failure.
    if (reply->status < 200 || reply->status > 299 || member(body, "success") != json(true)) {
        const auto& code = member(body, "code");
        return std::unexpected(
            fmt::format("ZUL 没给出结果（{}）", code.is_string() ? code.get<std::string>() : "ZUL_UNAVAILABLE"));
    }
    const json& classification = member(member(body, "data"), "classification");
    const auto& raw_key = member(classification, "key");
    if (!raw_key.is_string() || blank(raw_key.get_ref<const std::string&>())) return std::unexpected("ZUL 没有返回分类");
    const std::string key(util::trim(raw_key.get_ref<const std::string&>()));

    Classification out;
    out.probability = finite_number(classification, "probability");
    out.confidence = finite_number(classification, "confidence");
    // The threshold sits at the top level of the reply, not in the classification. A missing value
    // or one outside 0 to 1, such as 50, is replaced by the default.
    auto threshold = finite_number(body, "min_confidence");
    if (!threshold || *threshold < 0.0 || *threshold > 1.0) threshold = kDefaultThreshold;
    // Confidence counts only when there is no probability, and with neither the check is skipped.
    // At a threshold of 0.5, 0.42 is refused and 0.5 passes.
    if (auto score = out.probability ? out.probability : out.confidence; score && *score < *threshold)
        return std::unexpected(fmt::format("ZUL 概率 {:.2f} 低于阈值 {:.2f}", *score, *threshold));

    // The catalogue may hold disabled labels too; leaving them out here keeps the service's key
    // from resolving to one.
    std::vector<const Label*> enabled;
    for (const auto& l : catalogue)
        if (l.enabled) enabled.push_back(&l);
    auto resolved = resolve_key(enabled, key);
    if (!resolved) return std::unexpected("ZUL 给的分类不在启用的分类里");
    if (!email_visible_to(catalogue, json::array({*resolved}), viewer))
        return std::unexpected("ZUL 给的分类本人看不到");
    out.key = std::move(*resolved);
    return out;
}

}  // namespace tidepost::screening::zul
