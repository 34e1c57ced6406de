/*
 * Holds the table of shell operations granted to the page and answers queries against it. build()
 * joins each group and operation name into a "group|name" grant, the Authority constructor sorts
 * the grants, and allowed() searches them; whatever has no grant is refused. group() goes back to
 * the default set for its order and asks allowed() about each entry. An Authority has no method
 * that changes it once constructed.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <array>

namespace tidepost::config::permissions {
namespace {

struct Group {
    const char* name;
    std::vector<const char*> ops;
};

// The shell's default set, by group.
const std::array<Group, 9>& default_set() {
    // Built on the first call and shared afterwards. A new group needs the array size raised in
    // both places; a size larger than the list would leave a group with a null name, which the
    // string comparisons and joins below cannot take.
    static const std::array<Group, 9> groups{{
        {"app", {"name", "version", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
                 "register_listener", "remove_listener"}},
        {"event", {"listen", "unlisten", "emit", "emit_to"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"menu", {"new", "create_default", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
                  "popup", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu", "set_as_help_menu", "text",
                  "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked", "set_accelerator",
                  "set_icon"}},
        {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                  "is_absolute"}},
        {"resources", {"close"}},
        {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_tooltip",
                  "set_title", "set_visible", "set_temp_dir_path", "set_show_menu_on_left_click",
                  "set_menu_on_left_click"}},
        {"webview", {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"}},
        {"window", {"get_all_windows", "title", "theme", "scale_factor", "inner_position", "outer_position",
                    "inner_size", "outer_size", "current_monitor", "primary_monitor", "available_monitors",
                    "monitor_from_point", "cursor_position", "is_fullscreen", "is_minimized", "is_maximized",
                    "is_focused", "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
                    "is_visible", "is_enabled", "is_always_on_top", "activity_name", "scene_identifier",
                    "toggle_maximize"}},
    }};
    return groups;
}

}  // namespace

Authority::Authority(std::vector<Grant> grants) : grants_(std::move(grants)) {
    // allowed() searches by halves and depends on this order. Grants for the same operation end up
    // side by side, in the order they were given.
    std::stable_sort(grants_.begin(), grants_.end(),
                     [](const Grant& a, const Grant& b) { return a.operation < b.operation; });
}

bool Authority::allowed(std::string_view operation, std::string_view window, bool local_page) const {
    // Finds the first grant of the operation; the loop then walks its neighbours, since one
    // operation may be granted to several windows.
    auto it = std::lower_bound(grants_.begin(), grants_.end(), operation,
                               [](const Grant& g, std::string_view op) { return g.operation < op; });
    for (; it != grants_.end() && it->operation == operation; ++it) {
        // A grant with local_only set counts only for the local page: "event|listen" for "main" is
        // refused when local_page is false.
        if (it->window == window && (local_page || !it->local_only)) return true;
    }
    return false;
}

std::vector<std::string> Authority::group(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& g : default_set())
        if (name == g.name)
            for (auto* op : g.ops) {
                std::string full = std::string(g.name) + "|" + op;
                // Lists what this Authority really grants to the local page in "main", so a table
                // built from fewer grants gives a shorter list. An unknown group name gives an
                // empty one.
                if (allowed(full, "main", true)) out.push_back(full);
            }
    return out;
}

Authority build() {
    std::vector<Grant> grants;
    // The last value sets local_only, so a page from elsewhere gets none of these operations even
    // inside "main".
    for (auto& g : default_set())
        for (auto* op : g.ops) grants.push_back({std::string(g.name) + "|" + op, "main", true});
    return Authority(std::move(grants));
}

std::string not_allowed(std::string_view operation) {
    return std::string(operation) + " not allowed";
}

}  // namespace tidepost::config::permissions
