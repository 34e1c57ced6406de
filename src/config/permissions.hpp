// What the page may call of the shell's built-in operations. Fixed at build
// time: the page in the window "main", served from the program's own files,
// gets the shell's harmless default set (reading application, window and
// monitor facts, events, images, menus, paths, the tray); everything that
// acts on the desktop goes through the program's own commands, which are
// not checked here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::config::permissions {

struct Grant {
    std::string operation;  // "group|name", e.g. "event|listen"
    std::string window;     // the window label the grant is for
    bool local_only = true; // only the page served from the embedded files
};

class Authority {
public:
    explicit Authority(std::vector<Grant> grants);
    // True when `operation` is granted to a page in `window` that is (or is
    // not) the local page.
    bool allowed(std::string_view operation, std::string_view window, bool local_page) const;
    std::size_t size() const { return grants_.size(); }
    // The operations of one group ("window", "tray", ...), in table order.
    std::vector<std::string> group(std::string_view name) const;

private:
    std::vector<Grant> grants_;  // sorted by operation
};

// The resolved table: the default set, all for the window "main".
Authority build();

// The refusal the page sees.
std::string not_allowed(std::string_view operation);

}  // namespace tidepost::config::permissions
