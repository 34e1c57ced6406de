// The GTK shell's desktop facilities: the tray (Ayatana AppIndicator), the
// launcher badge, notifications (libnotify), the keychain (Secret Service), the
// browser and the file manager, the Downloads folder, the link handler and
// the single-instance fallback without a session bus.
#include "desktop/platform/gtk/impl.hpp"

#include "api/http.hpp"
#include "config/app_config.hpp"
#include "core/logging.hpp"
#include "core/platform/desktop_files.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"
#include "desktop/lib.hpp"
#include "desktop/platform/headless/secret_service.hpp"

#include <libnotify/notify.h>
#include <nlohmann/json.hpp>

#include <gio/gdesktopappinfo.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tidepost::desktop::platform::gtk {
namespace fs = std::filesystem;

namespace {

// The folder of this user's runtime files (lock and socket).
fs::path runtime_dir() {
    const char* x = std::getenv("XDG_RUNTIME_DIR");
    fs::path base = x && *x ? fs::path(x) : fs::temp_directory_path() / ("tidepost-" + std::to_string(::getuid()));
    return base / "TidePost";
}

}  // namespace

// ---- tray ----

Status Shell::tray_create(const TraySpec& spec) {
    auto& d = *impl_;
    if (d.indicator) return {};
    // AppIndicator takes icons by name from a folder; the embedded image is
    // written there once.
    d.icon_dir = desktop::lib::app_data_dir() / "icons";
    std::error_code ec;
    fs::create_directories(d.icon_dir, ec);
    auto png = config::app_config::tray_png();
    {
        std::ofstream out(d.icon_dir / "tidepost-tray.png", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(png.data), static_cast<std::streamsize>(png.size));
        if (!out) return std::unexpected("写不了托盘图标：" + (d.icon_dir / "tidepost-tray.png").string());
    }
    d.on_menu = spec.on_menu;
    d.menu = gtk_menu_new();
    for (auto& item : spec.menu) {
        if (item.id.empty()) {
            gtk_menu_shell_append(GTK_MENU_SHELL(d.menu), gtk_separator_menu_item_new());
            continue;
        }
        GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
        g_object_set_data_full(G_OBJECT(w), "tidepost-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                             auto* impl = static_cast<Impl*>(data);
                             const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tidepost-id"));
                             if (impl->on_menu && id) impl->on_menu(id);
                         }),
                         &d);
        gtk_menu_shell_append(GTK_MENU_SHELL(d.menu), w);
        d.items[item.id] = w;
    }
    gtk_widget_show_all(d.menu);
    d.indicator = app_indicator_new("tidepost", "tidepost-tray", APP_INDICATOR_CATEGORY_COMMUNICATIONS);
    if (!d.indicator) return std::unexpected(std::string("建不了托盘图标"));
    app_indicator_set_icon_theme_path(d.indicator, d.icon_dir.c_str());
    app_indicator_set_icon_full(d.indicator, "tidepost-tray", spec.tooltip.c_str());
    app_indicator_set_title(d.indicator, spec.tooltip.c_str());
    app_indicator_set_menu(d.indicator, GTK_MENU(d.menu));
    app_indicator_set_status(d.indicator, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

bool Shell::tray_exists() const { return impl_->indicator != nullptr; }

Status Shell::tray_set_tooltip(const std::string& text) {
    if (!impl_->indicator) return std::unexpected(std::string("没有托盘图标"));
    // The host shows the title as the hover text where it shows one.
    app_indicator_set_title(impl_->indicator, text.c_str());
    return {};
}

Status Shell::tray_set_title(const std::optional<std::string>& text) {
    if (!impl_->indicator) return std::unexpected(std::string("没有托盘图标"));
    app_indicator_set_label(impl_->indicator, text ? text->c_str() : "", "99+");
    return {};
}

Status Shell::tray_set_item_text(const std::string& item_id, const std::string& text) {
    auto it = impl_->items.find(item_id);
    if (it == impl_->items.end()) return std::unexpected("没有菜单项 " + item_id);
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    return {};
}

Status Shell::set_badge(const std::optional<std::string>& text) {
    // Launchers that show counts listen to the LauncherEntry signal; where
    // none listens the badge is only logged.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        core::logging::write("[TRAY] 角标：{}", text.value_or("（无）"));
        return {};
    }
    gint64 count = 0;
    if (text) count = *text == "99+" ? 99 : std::atoll(text->c_str());
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(text.has_value()));
    gboolean ok = g_dbus_connection_emit_signal(bus, nullptr, "/app/tidepost/TidePost", "com.canonical.Unity.LauncherEntry",
                                                "Update", g_variant_new("(sa{sv})", "application://tidepost.desktop", &props),
                                                &error);
    g_object_unref(bus);
    if (!ok) return std::unexpected(take_error(error));
    return {};
}

// ---- notifications ----

namespace {
// Whether the notification server reads markup in a body ("body-markup").
bool body_reads_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next)
        if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}
}  // namespace

Status Shell::notify(const Notification& n) {
    if (!notify_is_initted() && !notify_init("TidePost")) return std::unexpected(std::string("通知服务不可用"));
    // The texts come from the server: a server that reads markup in the
    // body gets it escaped, so tags in it show as text. The summary is plain
    // text to every server.
    const std::string body = body_reads_markup() ? core::util::escape_html(n.body) : n.body;
    NotifyNotification* note = notify_notification_new(n.title.c_str(), body.empty() ? nullptr : body.c_str(), "tidepost");
    if (n.on_click) {
        auto* click = new std::function<void()>(n.on_click);
        notify_notification_add_action(
            note, "default", "打开",
            [](NotifyNotification*, char*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }, click,
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
    // The notification stays alive until the server closes it.
    g_signal_connect(note, "closed", G_CALLBACK(+[](NotifyNotification* nn, gpointer) { g_object_unref(nn); }), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(note, &error)) {
        g_object_unref(note);
        return std::unexpected(take_error(error));
    }
    return {};
}

// ---- keychain ----

std::expected<std::optional<std::string>, std::string> Shell::keychain_get(const std::string& service,
                                                                         const std::string& account) {
    return secret_service::get(service, account);
}

Status Shell::keychain_set(const std::string& service, const std::string& account, const std::string& secret) {
    return secret_service::set(service, account, secret);
}

Status Shell::keychain_delete(const std::string& service, const std::string& account) {
    return secret_service::remove(service, account);
}

// ---- browser, file manager, folders ----

Status Shell::open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::unexpected(take_error(error));
    return {};
}

Status Shell::reveal_file(const fs::path& file) {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (!uri) return std::unexpected("路径不对：" + file.string());
    std::string file_uri(uri);
    g_free(uri);
    GError* error = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
        const gchar* uris[] = {file_uri.c_str(), nullptr};
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems",
                                                  g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, &error);
        g_object_unref(bus);
        if (r) {
            g_variant_unref(r);
            return {};
        }
    }
    if (error) g_error_free(error);
    // No file manager on the bus: open the folder itself.
    gchar* folder = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr);
    std::string folder_uri = folder ? folder : "";
    g_free(folder);
    return open_url(folder_uri);
}

std::expected<fs::path, std::string> Shell::download_dir() {
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
        std::error_code ec;
        if (fs::is_directory(d, ec) || fs::create_directories(d, ec)) return fs::path(d);
    }
    return core::platform::download_dir();
}

// ---- links of the scheme "tidepost" ----

void Shell::Impl::register_link_handler() {
    // The desktop hands "tidepost:" links to the program through its desktop
    // entry; the entry is written for the running program when it differs.
    // A development build (one run from its build tree) would take the links
    // away from the installed program and leave an entry pointing into the
    // build: it registers only when TIDEPOST_REGISTER_LINKS=1 asks for it.
    std::string exe = core::platform::executable().string();
    const char* asked = std::getenv("TIDEPOST_REGISTER_LINKS");
    const std::string build_tree = std::string(TIDEPOST_BUILD_TREE) + "/";
    if (exe.starts_with(build_tree) && !(asked && std::string_view(asked) == "1")) {
        core::logging::write("[LINK] 从构建目录运行，不登记 tidepost 链接（要登记请设 TIDEPOST_REGISTER_LINKS=1）");
        return;
    }
    auto dir = desktop::lib::app_data_dir().parent_path() / "applications";
    auto file = dir / "tidepost.desktop";
    std::string text = "[Desktop Entry]\nType=Application\nName=Tide Mail\nComment=Tide Mail 桌面客户端\nExec=\"" + exe +
                       "\" %u\nIcon=tidepost\nTerminal=false\nCategories=Network;Email;\n"
                       "MimeType=x-scheme-handler/tidepost;\nStartupWMClass=tidepost\n";
    std::ifstream in(file);
    std::string old((std::istreambuf_iterator<char>(in)), {});
    if (old == text) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::ofstream(file, std::ios::trunc) << text;
    if (GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str())) {
        GError* error = nullptr;
        if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), "x-scheme-handler/tidepost", &error))
            core::logging::write("[LINK] 登记 tidepost 链接失败：{}", take_error(error));
        g_object_unref(info);
    }
}

// ---- single instance without a session bus ----

bool Shell::Impl::claim_instance_without_bus(int& exit_status) {
    auto dir = runtime_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    auto lock_path = dir / "instance.lock";
    auto sock_path = dir / "instance.sock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // no lock possible: run as the first instance
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        // Another instance runs: hand the arguments over and end.
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            std::string msg = nlohmann::json(args).dump() + "\n";
            [[maybe_unused]] auto n = ::write(s, msg.data(), msg.size());
            char ack = 0;
            [[maybe_unused]] auto m = ::read(s, &ack, 1);
        }
        if (s >= 0) ::close(s);
        exit_status = 0;
        return false;
    }
    instance_lock = fd;
    ::unlink(sock_path.c_str());
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0) {
        if (s >= 0) ::close(s);
        return true;
    }
    std::thread([this, s] {
        core::rt::set_thread_name("instance-sock");
        core::rt::accept_loop(s, [this] { return stopping.load(); }, [this](int c) {
            // A caller that connects and says nothing holds us up for a moment only.
            timeval limit{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string line;
            char ch;
            while (line.size() < 65536 && ::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
            auto j = api::http::read_json(line).value_or(nlohmann::json());
            std::vector<std::string> later;
            if (j.is_array())
                for (auto& a : j)
                    if (a.is_string()) later.push_back(a.get<std::string>());
            self->post_main([this, later] { later_launch(later); });
            [[maybe_unused]] auto n = ::write(c, "1", 1);
            ::close(c);
        });
    }).detach();
    return true;
}

}  // namespace tidepost::desktop::platform::gtk
