/*
 * Answers the page's command calls from one table that pairs a name with its argument rules, its
 * way of running and its body. `dispatch` offers a call to `builtin` first and then to the command
 * handler it was given. `handle` looks the name up, lets `check_args` refuse bad arguments, and
 * then runs the body inline or as a task; the bodies index required arguments directly and so rely
 * on that check.
 */
#include "desktop/commands.hpp"

#include "config/app_config.hpp"
#include "config/permissions.hpp"
#include "core/rt.hpp"
#include "core/state.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/desktop_links.hpp"
#include "desktop/page_cache.hpp"
#include "desktop/tray.hpp"
#include "diagnostics/analytics.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/updater.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <functional>
#include <unordered_map>

namespace tidepost::desktop::commands {
namespace {

using nlohmann::json;
using Answer = core::platform::CommandAnswer;

// A new kind needs a case in both `kind_name` and `fits`; without one, the fallback in `fits`
// refuses whatever value is passed.
enum class Kind { text, boolean, object, any };
struct Arg {
    const char* name;
    Kind kind;
    bool optional;
};

// How a command runs: inline on the delivering thread, or as a task.
enum class Runs { inline_, task };

// The body gets an argument object that has passed `check_args`. It returns an answer to send, or
// nullopt for no answer at all, which is not the same as a successful answer of JSON null.
struct Command {
    std::vector<Arg> args;
    Runs runs;
    std::function<std::optional<Answer>(const std::shared_ptr<core::platform::Shell>&, const json&)> body;
};

// A missing key and an explicit null both become nullopt. `get` throws on other types, so the
// table must declare the argument as text.
std::optional<std::string> opt_text(const json& args, const char* name) {
    if (!args.contains(name) || args[name].is_null()) return std::nullopt;
    return args[name].get<std::string>();
}

// A command body's result as the page's answer: the value, or the error text.
template <class T>
Answer from(const std::expected<T, std::string>& r) {
    return r ? Answer(json(*r)) : Answer(std::unexpected(r.error()));
}

// Whether the program starts at login, as the page's answer.
Answer autostart_answer(const std::shared_ptr<core::platform::Shell>& app) {
    auto on = app->autostart_enabled();
    if (!on) return Answer(std::unexpected("读取开机自动启动设置失败：" + on.error()));
    return Answer(json(*on));
}

Answer null_answer() { return json(nullptr); }

// A vector of pairs keeps the written order, which `names` passes on. The table is built on first
// use and not changed afterwards, so the pointers `find` returns stay valid, also in tasks that
// start later.
const std::vector<std::pair<std::string, Command>>& table() {
    static const std::vector<std::pair<std::string, Command>> t = {
        {"ui_report",
         {{{"level", Kind::text, false},
           {"source", Kind::text, false},
           {"message", Kind::text, false},
           {"stack", Kind::text, true},
           {"route", Kind::text, true}},
          Runs::inline_,
          [](auto&, const json& a) -> std::optional<Answer> {
              diagnostics::crash::ui_report(a["level"].get<std::string>(), a["source"].get<std::string>(),
                               a["message"].get<std::string>(), opt_text(a, "stack"), opt_text(a, "route"));
              return null_answer();
          }}},
        {"logs_export",
         {{}, Runs::task, [](auto& app, const json&) -> std::optional<Answer> {
              return from(desktop::desktop_links::logs_export(app));
          }}},
        {"logs_upload",
         {{}, Runs::task, [](auto& app, const json&) -> std::optional<Answer> {
              return from(desktop::desktop_links::logs_upload(app, app->states()));
          }}},
        {"update_check",
         {{}, Runs::inline_, [](auto&, const json&) -> std::optional<Answer> {
              // Wakes the running updater and answers at once, without waiting for a check to end.
              // With no updater the answer is still null.
              if (auto s = diagnostics::updater::shared()) s->wake.raise();
              return null_answer();
          }}},
        {"update_later",
         {{}, Runs::inline_, [](auto&, const json&) -> std::optional<Answer> {
              diagnostics::updater::update_later();
              return null_answer();
          }}},
        {"update_status",
         {{}, Runs::inline_, [](auto&, const json&) -> std::optional<Answer> {
              if (auto s = diagnostics::updater::shared()) return Answer(diagnostics::updater::to_json(s->snapshot()));
              // No updater runs: the page still shows which version this is.
              diagnostics::updater::Status none;
              none.current = config::app_config::get().config.version;
              return Answer(diagnostics::updater::to_json(none));
          }}},
        {"update_install",
         {{}, Runs::task, [](auto&, const json&) -> std::optional<Answer> {
              auto r = diagnostics::updater::update_install();
              if (r) return std::nullopt;  // the program restarts; no answer
              return Answer(std::unexpected(r.error()));
          }}},
        {"open_external",
         {{{"url", Kind::text, false}}, Runs::inline_, [](auto& app, const json& a) -> std::optional<Answer> {
              auto r = desktop::desktop_links::open_external(app, a["url"].get<std::string>());
              return r ? null_answer() : Answer(std::unexpected(r.error()));
          }}},
        {"tray_set_lang",
         {{{"lang", Kind::text, false}}, Runs::inline_, [](auto&, const json& a) -> std::optional<Answer> {
              desktop::tray::set_lang(a["lang"].get<std::string>());
              return null_answer();
          }}},
        {"autostart_set",
         {{{"enabled", Kind::boolean, false}}, Runs::inline_, [](auto& app, const json& a) -> std::optional<Answer> {
              // After a successful change the setting is read back through the shell, so the page
              // gets what is now in effect rather than the value it asked for.
              if (auto r = app->autostart_set(a["enabled"].get<bool>()); !r)
                  return Answer(std::unexpected("修改开机自动启动设置失败：" + r.error()));
              return autostart_answer(app);
          }}},
        {"autostart_status",
         {{}, Runs::inline_,
          [](auto& app, const json&) -> std::optional<Answer> { return autostart_answer(app); }}},
        {"analytics_track",
         {{{"name", Kind::text, false}, {"properties", Kind::any, true}},
          Runs::inline_,
          [](auto&, const json& a) -> std::optional<Answer> {
              std::optional<json> props;
              if (a.contains("properties") && !a["properties"].is_null()) props = a["properties"];
              diagnostics::analytics::analytics_track(a["name"].get<std::string>(), props);
              return null_answer();
          }}},
        {"link_shell_gone",
         {{}, Runs::inline_, [](auto&, const json&) -> std::optional<Answer> {
              desktop::deep_link::shell_gone();
              return null_answer();
          }}},
        {"take_pending_link",
         {{}, Runs::inline_, [](auto&, const json&) -> std::optional<Answer> {
              // More than a read: it also marks the page as ready, so later links navigate
              // directly. Null means that no route was waiting.
              auto r = desktop::deep_link::take_pending_link();
              return Answer(r ? json(*r) : json(nullptr));
          }}},
        {"page_cache_owner",
         {{}, Runs::inline_,
          [](auto& app, const json&) -> std::optional<Answer> { return from(desktop::page_cache::cmd_owner(app->states())); }}},
        {"page_cache_get",
         {{{"path", Kind::text, false}}, Runs::task, [](auto& app, const json& a) -> std::optional<Answer> {
              return from(desktop::page_cache::cmd_get(app->states(), a));
          }}},
        {"page_cache_put",
         {{{"entry", Kind::object, false}}, Runs::task, [](auto& app, const json& a) -> std::optional<Answer> {
              return from(desktop::page_cache::cmd_put(app->states(), a));
          }}},
        {"page_cache_remove",
         {{{"path", Kind::text, false}}, Runs::task, [](auto& app, const json& a) -> std::optional<Answer> {
              return from(desktop::page_cache::cmd_remove(app->states(), a));
          }}},
        {"download_api_file",
         {{{"path", Kind::text, false}}, Runs::task, [](auto& app, const json& a) -> std::optional<Answer> {
              return from(desktop::desktop_links::download_api_file(app, app->states(), a["path"].get<std::string>()));
          }}},
    };
    return t;
}

const Command* find(const std::string& name) {
    for (auto& [n, c] : table())
        if (n == name) return &c;
    return nullptr;
}

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::text: return "a string";
        case Kind::boolean: return "a boolean";
        case Kind::object: return "an object";
        case Kind::any: return "a value";
    }
    return "a value";
}

// Tests the JSON type without converting: the string "true" is no boolean, and the number 1 is no
// text.
bool fits(Kind k, const json& v) {
    switch (k) {
        case Kind::text: return v.is_string();
        case Kind::boolean: return v.is_boolean();
        case Kind::object: return v.is_object();
        case Kind::any: return true;
    }
    return false;
}

}  // namespace

const std::vector<std::string>& names() {
    static const std::vector<std::string> n = [] {
        std::vector<std::string> out;
        for (auto& [name, c] : table()) out.push_back(name);
        return out;
    }();
    return n;
}

// An unknown name yields no error here; `handle` reports it by returning false. Rules are tried in
// table order and the first one broken gives the message, while keys the table does not name are
// ignored. For `analytics_track` with {"name": 5} the text ends in "expected a string".
std::optional<std::string> check_args(const std::string& name, const json& args) {
    auto* c = find(name);
    if (!c) return std::nullopt;
    static const json empty = json::object();
    // Arguments that are no object count as an empty one, so a command without required arguments
    // accepts them and any other reports its first required key as missing.
    const json& a = args.is_object() ? args : empty;
    for (auto& arg : c->args) {
        // Null counts as absent, so a null for a required key gives the missing-key text and not a
        // type error.
        bool absent = !a.contains(arg.name) || a[arg.name].is_null();
        if (absent) {
            if (arg.optional) continue;
            return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", arg.name,
                               name, name, arg.name);
        }
        if (!fits(arg.kind, a[arg.name]))
            return fmt::format("invalid args `{}` for command `{}`: expected {}", arg.name, name, kind_name(arg.kind));
    }
    return std::nullopt;
}

bool handle(const std::shared_ptr<core::platform::Shell>& app, core::platform::CommandCall call) {
    auto* c = find(call.name);
    if (!c) return false;
    auto args = call.args ? call.args : std::make_shared<const json>(json::object());
    // The bodies call `contains` and index by key, so they must get an object even when the page
    // sent nothing or something else.
    if (!args->is_object()) args = std::make_shared<const json>(json::object());
    if (auto err = check_args(call.name, *args)) {
        // A refused call counts as handled: returning false would make `dispatch` answer it a
        // second time with the unknown-command text.
        call.resolve(std::unexpected(*err));
        return true;
    }
    // Owns what it needs, since a task may run after `handle` has returned: shared pointers keep
    // the shell and the arguments alive, the resolver is moved in, and `c` points into the static
    // table.
    auto run = [c, app, args, resolve = std::move(call.resolve)] {
        std::optional<Answer> a;
        try {
            a = c->body(app, *args);
        } catch (const std::exception& e) {
            // A command that throws is a program fault: record it and still
            // answer the page, whose promise would otherwise hang.
            diagnostics::crash::report(diagnostics::crash::current_failure(e.what()));
            a = Answer(std::unexpected(std::string(e.what())));
        }
        if (a) resolve(std::move(*a));
    };
    // An inline body holds up the delivering thread until it ends, so work on files or the network
    // belongs to `task`.
    if (c->runs == Runs::inline_) run();
    else core::rt::post(std::move(run));
    return true;
}

// Takes the call by reference so that a false return leaves it whole for the next handler.
bool builtin(core::platform::CommandCall& call, const std::string& window_label, bool local_page) {
    if (!call.name.starts_with("plugin:")) return false;
    // Drops the seven characters of "plugin:", so "plugin:event|listen" is checked as
    // "event|listen".
    std::string op = call.name.substr(7);
    const auto& authority = config::app_config::get().authority;
    // The permission check comes before the operation is looked at, so an operation this shell
    // does not provide can still fail as not allowed. With no permission table loaded, every
    // built-in call is refused.
    if (!authority || !authority->allowed(op, window_label, local_page)) {
        call.resolve(std::unexpected(config::permissions::not_allowed(op)));
        return true;
    }
    // Events are delivered inside the page by the bridge; subscribing needs
    // nothing of the native side.
    if (op == "event|listen" || op == "event|unlisten") {
        call.resolve(json(nullptr));
        return true;
    }
    call.resolve(std::unexpected(op + " is not provided by this shell"));
    return true;
}

std::string unknown_command(const std::string& name) { return fmt::format("command {} not found", name); }

void dispatch(core::platform::CommandCall call, const std::string& window_label,
              const std::function<bool(core::platform::CommandCall)>& command) {
    if (builtin(call, window_label, true)) return;
    // Resolver and name are copied before `call` is moved away, because they are needed again when
    // there is no handler or it returns false. A handler that returns false must not have answered
    // the call itself.
    auto resolve = call.resolve;
    auto name = call.name;
    if (!command || !command(std::move(call))) resolve(std::unexpected(unknown_command(name)));
}

}  // namespace tidepost::desktop::commands
