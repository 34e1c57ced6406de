/*
 * Plays a storage that takes uploads through signed addresses. The "desktop-upload-url" workflow
 * checks the caller's token and records a grant; the PUT must then repeat that grant's target,
 * headers and size, and success turns the grant into a stored entry. All handlers share one state
 * under its mutex and hold it weakly. Once the storage moves to HTTPS, new addresses name the
 * second gateway and the first one's PUT route answers 404.
 */
#include "support/gateway_uploads.hpp"

#include "core/util.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>

namespace tidepost::testsupport {

struct Uploads::State {
    mutable std::mutex mu;
    std::string origin;
    bool https = false;  // the storage has moved to its own HTTPS host
    struct Grant {
        std::string object, kind, content_type;
        std::uint64_t size = 0;
    };
    // The key is the whole request target, "/upload/logs/ID.zip?X-Goog-Signature=SIG", without the
    // origin, so a grant stays valid when the storage changes host.
    std::map<std::string, Grant> grants;  // by path and signature
    std::vector<Stored> stored;
    std::optional<std::pair<std::size_t, int>> fail;  // stores still to let through, then the status
};

Uploads::Uploads(Gateway& gateway, std::function<bool(const std::string& token)> accepts)
    : state_(std::make_shared<State>()) {
    state_->origin = gateway.origin();
    std::weak_ptr<State> weak = state_;
    gateway.on_workflow("desktop-upload-url", [weak, accepts](const Call& call) {
        auto state = weak.lock();
        // Points into `call.body` without copying; null when the token is absent or not a string.
        const auto* token = call.body.is_object() && call.body.contains("access_token") && call.body["access_token"].is_string()
                                ? &call.body["access_token"].get_ref<const std::string&>()
                                : nullptr;
        // The token must be accepted and also equal the one the call itself carries. Past this
        // check the body is known to be an object, which `value` below needs.
        if (!state || !token || !accepts(*token) || call.token != *token)
            return Answer::json({{"code", "SESSION_INVALID"}, {"error", "login required"}}, 401);
        const auto& kind = call.body.value("kind", nlohmann::json());
        const auto& size = call.body.value("size", nlohmann::json());
        // A missing size reads as null and is refused, as are negative numbers and fractions; 0
        // passes.
        if (!(kind == "log" || kind == "crash") || !size.is_number_unsigned())
            return Answer::json({{"error", "kind and size required"}, {"success", false}}, 400);
        State::Grant g{(kind == "log" ? "logs/" : "crashes/") + core::util::new_id() + (kind == "log" ? ".zip" : ".json"),
                       kind.get<std::string>(), kind == "log" ? "application/zip" : "application/json", size.get<std::uint64_t>()};
        auto signature = core::util::new_id();
        auto path = "/upload/" + g.object;
        std::string origin;
        {
            std::lock_guard lock(state->mu);
            state->grants[path + "?X-Goog-Signature=" + signature] = g;
            origin = state->origin;
        }
        // "x-not-a-header" has a number, not a string, as its value. A client has to leave it out
        // of its PUT, since `put_handler` refuses a request that carries it.
        return Answer::json({{"success", true},
                             {"upload_url", origin + path + "?X-Goog-Signature=" + signature},
                             {"headers",
                              {{"Content-Type", g.content_type},
                               {"x-goog-content-length-range", "0," + std::to_string(g.size)},
                               {"x-not-a-header", 7}}},
                             {"object", g.object}},
                            200);
    });
    gateway.on_route("PUT", "/upload/", put_handler(weak, false));
    gateway.on_route("GET", "/control/uploads", [weak](const Logged&) {
        auto state = weak.lock();
        if (!state) return Answer::json({{"error", "gone"}}, 503);
        std::lock_guard lock(state->mu);
        auto out = nlohmann::json::array();
        for (const auto& s : state->stored) out.push_back({{"object", s.object}, {"kind", s.kind}, {"size", s.bytes.size()}});
        return Answer::json({{"stored", out}});
    });
    // {"fail": status}: the next PUT answers that status (once)
    gateway.on_route("POST", "/control/uploads", [weak](const Logged& request) {
        auto state = weak.lock();
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!state || !body.is_object() || !body.contains("fail") || !body["fail"].is_number_integer())
            return Answer::refused(400, "{\"fail\": status} expected");
        std::lock_guard lock(state->mu);
        // A count of 0 hits the next PUT that names a known grant. This replaces a failure still
        // pending.
        state->fail = std::make_pair(std::size_t{0}, body["fail"].get<int>());
        return Answer::json({{"fail", body["fail"]}});
    });
}

Gateway::RouteHandler Uploads::put_handler(std::weak_ptr<State> weak, bool secure) {
    return [weak, secure](const Logged& req) {
        auto state = weak.lock();
        if (!state) return Answer::json({{"error", "gone"}}, 503);
        std::lock_guard lock(state->mu);
        // `secure` is fixed for each route while `https` changes, so just one of the two hosts
        // takes uploads at a time.
        if (state->https != secure) return Answer::text("NoSuchBucket", 404);
        auto it = state->grants.find(req.target);
        if (it == state->grants.end()) return Answer::text("SignatureDoesNotMatch", 403);
        // Counts down per PUT with a known grant. With {2, 503} the first two find 2 and 1 and go
        // on, the third finds 0 and gets 503. The reset then clears the count, which has wrapped
        // below zero. The grant is kept, so the same address can be tried again.
        if (state->fail && state->fail->first-- == 0) {
            auto status = state->fail->second;
            state->fail.reset();
            return Answer::text("ServiceUnavailable", status);
        }
        const auto& g = it->second;
        // The body must have exactly the granted size, although the header states a range: a grant
        // for 10 bytes wants "0,10" and 10 bytes, and 9 are refused.
        if (req.header("x-not-a-header") || req.header("Content-Type") != g.content_type ||
            req.header("x-goog-content-length-range") != "0," + std::to_string(g.size) || req.body.size() != g.size)
            return Answer::text("SignatureDoesNotMatch", 403);
        state->stored.push_back({g.object, g.kind, req.body});
        // Each grant stores once; a second PUT to the address gets 403. The erase comes last
        // because `g` refers into this entry.
        state->grants.erase(it);
        return Answer::empty(200);
    };
}

Uploads::~Uploads() = default;

void Uploads::serve_over_https() {
    // Moving happens once; later calls keep the host already started.
    if (storage_) return;
    storage_ = std::make_unique<Gateway>(Gateway::Options{.tls_host = "localhost"});
    storage_->on_route("PUT", "/upload/", put_handler(state_, true));
    // The route is in place before the new origin is published, and origin and flag change under
    // one lock, so no address names a host that does not take uploads yet.
    std::lock_guard lock(state_->mu);
    state_->origin = storage_->origin();
    state_->https = true;
}

void Uploads::fail_one(std::size_t after, int status) {
    std::lock_guard lock(state_->mu);
    state_->fail = std::make_pair(after, status);
}

std::vector<Uploads::Stored> Uploads::stored() const {
    std::lock_guard lock(state_->mu);
    // Returns a copy made under the lock, so the caller can read it while uploads go on.
    return state_->stored;
}

std::string Uploads::origin() const {
    std::lock_guard lock(state_->mu);
    return state_->origin;
}

}  // namespace tidepost::testsupport
