/*
 * Turns a label body into checked values and answers questions about the catalogue that a change
 * must respect. Reading the body needs no catalogue, while the name and parent checks compare
 * against one the caller has loaded. Nothing here writes: a failed write is passed in to be turned
 * into an answer. Refusals are values carrying a 400 or 409, so callers can return them as they
 * are.
 */
#include "labels/fields.hpp"

#include "core/util.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace tidepost::labels::fields {

namespace {

using nlohmann::json;
using api::http::ApiError;

// The names are compared exactly, so "Sky" is refused.
constexpr std::array<std::string_view, 9> kColours = {"sky", "rose", "teal", "amber", "slate", "violet", "orange", "indigo", "emerald"};

std::unexpected<ApiError> refuse(std::string message) { return std::unexpected(ApiError(400, std::move(message))); }

std::expected<std::string, ApiError> read_name(const json& v) {
    if (!v.is_string()) return refuse("分类名应当是文字");
    auto name = core::util::trim(v.get_ref<const std::string&>());
    if (name.empty()) return refuse("请填写分类名");
    // Characters are counted, not bytes, so a Chinese name gets the same room as a Latin one.
    if (core::util::char_length(name) > catalog::kNameLimit) return refuse(fmt::format("分类名最多 {} 个字", catalog::kNameLimit));
    // Both the ASCII comma and the full-width one are refused.
    if (name.find(',') != std::string_view::npos || name.find("，") != std::string_view::npos) return refuse("分类名里不能有逗号");
    return std::string(name);
}

}  // namespace

std::expected<Fields, ApiError> read_fields(const json& body) {
    Fields f;
    if (!body.is_object()) return f;
    // Tells an absent key from a null one: {"name": null} is found and then refused as not being
    // text. The pointer refers into the body.
    auto member = [&](const char* key) -> const json* {
        auto it = body.find(key);
        return it == body.end() ? nullptr : &*it;
    };
    if (auto v = member("name")) {
        auto name = read_name(*v);
        if (!name) return std::unexpected(name.error());
        f.name = std::move(*name);
    }
    // An empty description is accepted and set, which differs from an absent one; only the name
    // must have content.
    if (auto v = member("description")) {
        if (!v->is_string()) return refuse("说明应当是文字");
        auto text = core::util::trim(v->get_ref<const std::string&>());
        if (core::util::char_length(text) > catalog::kDescriptionLimit)
            return refuse(fmt::format("给 AI 的说明最多 {} 字", catalog::kDescriptionLimit));
        f.description = std::string(text);
    }
    if (auto v = member("examples")) {
        if (!v->is_string()) return refuse("正例应当是文字");
        f.examples = normalize_examples(v->get_ref<const std::string&>());
    }
    if (auto v = member("color")) {
        // The type test must come first, since get_ref throws on a value that is not a string.
        if (!v->is_string() || std::find(kColours.begin(), kColours.end(), v->get_ref<const std::string&>()) == kColours.end())
            return refuse("请选择分类颜色");
        f.color = v->get<std::string>();
    }
    if (auto v = member("enabled")) {
        if (!v->is_boolean()) return refuse("“启用”的取值不对");
        f.enabled = v->get<bool>();
    }
    if (auto v = member("allowOverlap")) {
        if (!v->is_boolean()) return refuse("“允许与其他分类同时命中”的取值不对");
        f.allow_overlap = v->get<bool>();
    }
    if (auto v = member("visibility")) {
        // A non-string value is unequal to both words, so it is refused here and the get below
        // always finds a string.
        if (*v != "everyone" && *v != "members") return refuse("请选择可见范围");
        f.visibility = v->get<std::string>();
    }
    if (auto v = member("visibleProfileIds")) {
        // An empty array passes; one non-string element refuses the list.
        if (!v->is_array() || !std::all_of(v->begin(), v->end(), [](const json& e) { return e.is_string(); }))
            return refuse("可见成员的取值不对");
        f.visible_profile_ids = catalog::string_list(*v);
    }
    return f;
}

Fields ai_adjust_fields(const Fields& fields, bool creating) {
    // Starts from an empty set and copies what is allowed, so a field added to the struct later
    // stays out until it is named here.
    Fields kept;
    kept.name = fields.name;
    kept.description = fields.description;
    if (creating) kept.color = fields.color;
    return kept;
}

bool name_taken(const catalog::Catalog& catalog, std::string_view name, std::optional<std::string_view> except_key) {
    const auto wanted = core::util::lower_full(name);
    return std::any_of(catalog.begin(), catalog.end(), [&](const catalog::Label& l) {
        // Lets a label keep its own name, or change only its letter case, without clashing with
        // itself.
        if (except_key && l.key == *except_key) return false;
        return core::util::lower_full(l.name) == wanted;
    });
}

ApiError duplicate_name(std::string_view name) { return ApiError(409, fmt::format("已经有叫「{}」的分类了，换个名字", name)); }

std::expected<const catalog::Label*, ApiError> resolve_parent(const catalog::Catalog& catalog, const json& value,
                                                              std::optional<std::string_view> changing) {
    // A null pointer is a success meaning top level; refusals travel in the error. A parent
    // returned points into the catalogue and lives no longer than it does.
    if (value.is_null()) return nullptr;
    if (!value.is_string()) return refuse("上级分类不对");
    const auto& key = value.get_ref<const std::string&>();
    if (key.empty()) return nullptr;
    const catalog::Label* parent = catalog::find(catalog, key);
    if (!parent) return refuse("上级分类不存在，请刷新后重选");
    // Two rules keep the tree at two levels. If B is under A, C cannot go under B (tested here),
    // and A cannot go under C because it has a child (tested below).
    if (parent->parent_key) return refuse("只能归到一级分类下面");
    if (changing) {
        if (key == *changing) return refuse("不能把分类归到自己下面");
        if (catalog::has_children(catalog, *changing)) return refuse("这个分类下面还有子分类，不能再归到别的分类下面");
    }
    return parent;
}

ApiError write_error(server::serverdb::DbError error, std::optional<std::string_view> name) {
    // A name can be taken between a check against a loaded catalogue and the write, and then the
    // clash shows up here. Pass the name only if it was written, or another conflict is blamed on
    // it.
    if (name && error.is_conflict()) return duplicate_name(*name);
    return account::remote::db_error(std::move(error));
}

std::string normalize_examples(std::string_view text) {
    std::string out;
    std::size_t lines = 0;
    // Blank lines do not count towards the ten, since the counter moves only when a line is kept.
    for (std::size_t start = 0; start <= text.size() && lines < 10;) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = core::util::trim(text.substr(start, end - start));  // a "\r" before "\n" is white space
        if (!line.empty()) {
            if (lines++) out += '\n';
            out += line;
        }
        start = end + 1;
    }
    if (core::util::char_length(out) <= catalog::kExamplesLimit) return out;
    // The prefix may end inside a line, so everything after its last newline goes. Lines of 1500
    // and 600 characters join to 2101, and only the first survives.
    auto head = core::util::char_prefix(out, catalog::kExamplesLimit);
    auto last = head.rfind('\n');
    return last == std::string::npos ? std::string() : head.substr(0, last);
}

}  // namespace tidepost::labels::fields
