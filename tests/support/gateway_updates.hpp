// The update host of the stand-in: the self-update feed and its packages,
// as the maker's package storage serves them. Served over HTTPS when its
// gateway serves HTTPS (Gateway::Options::tls_host), as the program asks for.
// - "GET /updates/{channel}/{file}.json": the feed. Answers the manifest
//   set by `manifest` (200), or the answer set by `feed_answer` (204 for "no
//   update", 500, anything); 404 before either.
// - "GET /updates/packages/{name}": a package added by `package`, with its
//   Content-Length, at once or paced (slow, or cut short); 404 for another
//   name.
#pragma once

#include "support/gateway.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tidepost::testsupport {

class UpdateHost {
public:
    explicit UpdateHost(Gateway& gw);
    UpdateHost(const UpdateHost&) = delete;
    UpdateHost& operator=(const UpdateHost&) = delete;

    // The feed's base address, for TIDEPOST_UPDATE_URL.
    std::string base() const;
    void manifest(nlohmann::json manifest);
    void feed_answer(Answer answer);
    // Serves `bytes` as package `name`; its address.
    std::string package(const std::string& name, std::string bytes, std::optional<Pace> pace = std::nullopt);

    // "POST /control/updates" on `control` (the stand-alone stand-in's own,
    // loopback, gateway) with {"manifest": {...}} or {"status": N} sets the
    // feed's answer from then on; "{{base}}" stands for `base()` as in a seed.
    void serve_control(Gateway& control);

    // {"manifest": {...}, "packages": {"name": "/path/of/file"}} from a seed;
    // "{{base}}" in the manifest's texts stands for `base()`. Throws
    // std::invalid_argument for a file that cannot be read.
    void load_seed(const nlohmann::json& updates);

private:
    struct State;
    Gateway& gw_;
    std::shared_ptr<State> state_;
};

}  // namespace tidepost::testsupport
