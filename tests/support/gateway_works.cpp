/*
 * Keeps the `search_text` of each work row derived from its other columns. The insert hook sets it
 * on the new row and the update hook recomputes it from the changed row, both through
 * `work_search_text`, so the two cannot drift apart.
 */
#include "support/gateway_works.hpp"

#include "core/util.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::testsupport {

using nlohmann::json;

std::string work_search_text(const json& work) {
    std::string out;
    // Skips empty and non-string values without leaving a blank. Title "Renew Lease", no next step
    // and fields {"city": "Oslo", "rank": 3} give "renew lease oslo".
    auto add = [&](const json& v) {
        if (!v.is_string() || v.get_ref<const std::string&>().empty()) return;
        if (!out.empty()) out += ' ';
        out += core::util::to_lower(v.get_ref<const std::string&>());
    };
    add(work.value("title", json()));
    add(work.value("next_step", json()));
    if (auto f = work.find("fields"); f != work.end() && f->is_object())
        for (const auto& [_, v] : f->items()) add(v);
    return out;
}

void serve_works(Gateway& gw) {
    gw.defaults("works", {{"status", "todo"}, {"fields", json::object()}, {"field_changes", json::array()},
                          {"suggest_close", false}, {"email_count", 0}});
    // The server keeps the search text of a work in step with what it searches.
    gw.on_update("works", [](const json& before, const json& after, Gateway::Tables& tables) {
        const auto text = work_search_text(after);
        // Stops when the text is right both before and after the update, which spares the search
        // through the table.
        if (before.value("search_text", json()) == text && after.value("search_text", json()) == text) return;
        // `after` is read-only here, so the text is written to the table's own row with that id.
        for (auto& row : tables["works"])
            if (row.value("id", json()) == after.value("id", json())) row["search_text"] = text;
    });
    // ... and on insert (a work the kit makes from mail).
    gw.on_before_insert("works", [](json& row) { row["search_text"] = work_search_text(row); });
}

}  // namespace tidepost::testsupport
