/*
 * Serves a scripted update feed and its packages below "/updates/". The setters fill one shared
 * state under its mutex and the GET route reads it for each request, so a change shows from the
 * next request on. There is a single feed slot: a manifest and a bare status overwrite each other,
 * and the last one set wins. Seeds and control requests end in the same setters.
 */
#include "support/gateway_updates.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tidepost::testsupport {

struct UpdateHost::State {
    std::mutex mu;
    std::optional<Answer> feed;
    std::map<std::string, Answer> packages;
};

UpdateHost::UpdateHost(Gateway& gw) : gw_(gw), state_(std::make_shared<State>()) {
    // The route holds the state weakly, so it does not keep it alive once the host is destroyed;
    // later requests then get 404 "gone".
    std::weak_ptr<State> weak = state_;
    gw_.on_route("GET", "/updates/", [weak](const Logged& req) {
        auto st = weak.lock();
        if (!st) return Answer::text("gone", 404);
        std::lock_guard lock(st->mu);
        constexpr std::string_view kPackages = "/updates/packages/";
        // Packages are tried before the feed, so a package named "a.json" is not taken for it. The
        // rest of the path is the name: "/updates/packages/a.tgz" looks up "a.tgz".
        if (req.path.starts_with(kPackages)) {
            auto it = st->packages.find(req.path.substr(kPackages.size()));
            return it == st->packages.end() ? Answer::text("no such package", 404) : it->second;
        }
        if (!req.path.ends_with(".json") || !st->feed) return Answer::text("no feed", 404);
        return *st->feed;
    });
}

std::string UpdateHost::base() const { return gw_.origin() + "/updates"; }

void UpdateHost::manifest(nlohmann::json manifest) { feed_answer(Answer::json(manifest)); }

void UpdateHost::feed_answer(Answer answer) {
    std::lock_guard lock(state_->mu);
    state_->feed = std::move(answer);
}

std::string UpdateHost::package(const std::string& name, std::string bytes, std::optional<Pace> pace) {
    Answer a;
    a.body = std::move(bytes);
    a.content_type = "application/gzip";
    a.pace = pace;
    std::lock_guard lock(state_->mu);
    state_->packages[name] = std::move(a);
    return base() + "/packages/" + name;
}

namespace {
// Replaces in the dumped text, which reaches strings at any depth. The search resumes after the
// inserted base, so that is not scanned again. `base` goes in unescaped and must hold no quote or
// backslash, or the parse throws.
nlohmann::json with_base(const nlohmann::json& manifest, const std::string& base) {
    auto text = manifest.dump();
    const std::string from = "{{base}}";
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += base.size()) text.replace(at, from.size(), base);
    return nlohmann::json::parse(text);
}
}  // namespace

void UpdateHost::serve_control(Gateway& control) {
    // The handler keeps `this`, so the host must outlive the requests `control` serves.
    control.on_route("POST", "/control/updates", [this](const Logged& req) {
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object()) return Answer::json({{"error", "expected a JSON object"}}, 400);
        // The manifest wins here when both keys are sent; in `load_seed` the status is applied
        // last and wins.
        if (auto m = body.find("manifest"); m != body.end() && m->is_object()) {
            manifest(with_base(*m, base()));
        } else if (auto st = body.find("status"); st != body.end() && st->is_number_integer()) {
            feed_answer(st->get<int>() == 204 ? Answer::empty(204) : Answer::text("scripted", st->get<int>()));
        } else {
            return Answer::json({{"error", "expected \"manifest\" or \"status\""}}, 400);
        }
        return Answer::json({{"ok", true}});
    });
}

void UpdateHost::load_seed(const nlohmann::json& updates) {
    if (!updates.is_object()) throw std::invalid_argument("updates: expected an object");
    if (auto p = updates.find("packages"); p != updates.end()) {
        if (!p->is_object()) throw std::invalid_argument("updates.packages: expected an object");
        for (const auto& [name, file] : p->items()) {
            std::ifstream in(file.get<std::string>(), std::ios::binary);
            if (!in) throw std::invalid_argument("updates.packages." + name + ": cannot read " + file.get<std::string>());
            std::ostringstream bytes;
            // An empty file sets failbit on `bytes`, but `str()` still gives the empty content, so
            // it is served as an empty package.
            bytes << in.rdbuf();
            package(name, bytes.str());
        }
    }
    if (auto m = updates.find("manifest"); m != updates.end()) manifest(with_base(*m, base()));
    if (auto st = updates.find("status"); st != updates.end() && st->is_number_integer())
        feed_answer(st->get<int>() == 204 ? Answer::empty(204) : Answer::text("scripted", st->get<int>()));
}

}  // namespace tidepost::testsupport
