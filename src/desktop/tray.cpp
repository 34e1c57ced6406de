/*
 * Keeps the tray's tooltip and title and the window's badge in line with the unread count, and
 * acts on the tray menu. `install` remembers the shell, registers `show_unread` as the count's
 * listener and creates the tray; `show_unread` then posts `apply` to the main thread, which
 * compares `UNREAD` with `SHOWN` and writes only a new count. `set_lang` works only after a
 * successful `install`.
 */
#include "desktop/tray.hpp"

#include "core/logging.hpp"
#include "core/unread.hpp"
#include "desktop/main_window.hpp"

#include <mutex>

namespace tidepost::desktop::tray {

using core::unread::kUnknown;
using core::unread::UNREAD;

// The count `apply` last wrote, or `kUnknown` before the first; it makes repeated posts for the
// same count do nothing.
std::atomic<std::uint64_t> SHOWN{kUnknown};

namespace {

struct Text {
    const char* zh;
    const char* en;
};
// Matched by index with `kItems`; the menu in `install` and the loop in `set_lang` rely on these
// three positions.
constexpr const char* kIds[] = {"open", "works", "quit"};
constexpr Text kItems[] = {{"打开Tide Mail", "Open Tide Post"}, {"待办工作", "To-do works"}, {"退出", "Quit"}};

// Guards `g_app` and `g_items`.
std::mutex g_app_mu;
std::shared_ptr<core::platform::Shell> g_app;  // desktop::tray::APP
bool g_items = false;                    // desktop::tray::Items registered

std::mutex g_lang_mu;
// Empty until `set_lang`; any value but "en" gives the Chinese texts.
std::string g_lang;

std::shared_ptr<core::platform::Shell> app() {
    std::lock_guard lock(g_app_mu);
    return g_app;
}

bool items_registered() {
    std::lock_guard lock(g_app_mu);
    return g_items;
}

bool english(const std::string& l) { return l == "en"; }

const char* name_of(const std::string& l) { return english(l) ? "Tide Post" : "Tide Mail"; }

void on_menu(const std::shared_ptr<core::platform::Shell>& a, const std::string& id) {
    if (id == "open") {
        desktop::main_window::show(a);
    } else if (id == "works") {
        desktop::main_window::show(a);
        desktop::main_window::navigate(a, "/works");
    } else if (id == "quit") {
        a->quit(0);
    }
}

// The displays, brought in line on the main thread.
void apply(const std::shared_ptr<core::platform::Shell>& a) {
    // Read once, so the tooltip, the title, the badge and `SHOWN` agree even if `UNREAD` changes
    // meanwhile.
    auto count = UNREAD.load();
    if (count == kUnknown || count == SHOWN.load()) return;
    // `SHOWN` stays as it was, so the count is written once a tray exists.
    if (!a->tray_exists()) return;
    auto l = lang();
    if (auto r = a->tray_set_tooltip(tooltip_text(l, count)); !r)
        core::logging::write("[TRAY] 改悬停提示失败：{}", r.error());
    auto badge = badge_text(count);
    if (auto r = a->tray_set_title(badge); !r) core::logging::write("[TRAY] 改菜单栏未读数失败：{}", r.error());
    if (a->window_exists())
        if (auto r = a->set_badge(badge); !r) core::logging::write("[TRAY] 改程序坞角标失败：{}", r.error());
    SHOWN.store(count);
}

}  // namespace

// Shows the exact count even where the badge is capped: "en" with 150 gives "Tide Post · 150
// unread", with 0 just "Tide Post".
std::string tooltip_text(const std::string& l, std::uint64_t count) {
    std::string name = name_of(l);
    if (count == 0) return name;
    return name + " · " + std::to_string(count) + (english(l) ? " unread" : " 条未读");
}

// 99 gives "99", 100 gives "99+", and 0 gives no value, which clears the badge.
std::optional<std::string> badge_text(std::uint64_t count) {
    if (count == 0) return std::nullopt;
    if (count >= 100) return "99+";
    return std::to_string(count);
}

std::string lang() {
    std::lock_guard lock(g_lang_mu);
    return g_lang;
}

core::platform::Status install(const std::shared_ptr<core::platform::Shell>& a) {
    {
        std::lock_guard lock(g_app_mu);
        if (!g_app) g_app = a;
    }
    core::unread::set_listener(show_unread);
    core::platform::TraySpec spec;
    spec.id = "main";
    spec.tooltip = "Tide Mail";
    spec.menu = {{kIds[0], kItems[0].zh}, {kIds[1], kItems[1].zh}, {"", ""}, {kIds[2], kItems[2].zh}};
    // The shell may keep this callback, so a strong pointer could keep the shell alive through
    // itself.
    std::weak_ptr<core::platform::Shell> weak = a;
    spec.on_menu = [weak](const std::string& id) {
        if (auto s = weak.lock()) on_menu(s, id);
    };
    if (auto r = a->tray_create(spec); !r) return r;
    {
        std::lock_guard lock(g_app_mu);
        g_items = true;
    }
    // Catches up with a count that arrived before the tray existed, when `apply` returned early.
    show_unread();
    return {};
}

void show_unread() {
    auto a = app();
    if (!a) return;
    a->post_main([a] { apply(a); });
}

void set_lang(const std::string& l) {
    if (!items_registered()) return;
    auto a = app();
    {
        std::lock_guard lock(g_lang_mu);
        g_lang = l;
    }
    // Rewrites the tooltip itself, because `apply` skips a count it has already shown. The title
    // and badge have no words to translate.
    a->post_main([a, l] {
        for (std::size_t i = 0; i < 3; ++i) {
            auto r = a->tray_set_item_text(kIds[i], english(l) ? kItems[i].en : kItems[i].zh);
            if (!r) core::logging::write("[TRAY] 改菜单文案失败：{}", r.error());
        }
        if (!a->tray_exists()) return;
        // An unknown count must not reach `tooltip_text`, which would print the marker as a
        // number.
        auto count = UNREAD.load();
        (void)a->tray_set_tooltip(count == kUnknown ? std::string(name_of(l)) : tooltip_text(l, count));
    });
}

void reset_for_tests() {
    core::unread::set_listener({});
    std::lock_guard lock(g_app_mu);
    g_app.reset();
    g_items = false;
    UNREAD.store(kUnknown);
    SHOWN.store(kUnknown);
    std::lock_guard lock2(g_lang_mu);
    g_lang.clear();
}

}  // namespace tidepost::desktop::tray
