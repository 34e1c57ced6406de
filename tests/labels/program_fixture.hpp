// The real program, headless, against the gateway stand-in program with a
// seed of the test's own: both processes started in a temporary folder, a
// client of the program's local API, and sign-in through its routes.
#pragma once

#include "support/program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>

namespace tidepost::labels {

class LabelProgram : public ::testing::Test {
protected:
    testsupport::TempDir data{"labels-program"};
    std::unique_ptr<testsupport::GatewayProgram> gateway;
    std::unique_ptr<testsupport::HeadlessProgram> program;  // ends before the stand-in
    std::unique_ptr<httplib::Client> c;

    // The stand-in's seed (`StandIn::load_seed` with "accounts").
    virtual nlohmann::json seed() const = 0;

    void SetUp() override {
        gateway = std::make_unique<testsupport::GatewayProgram>(data.path(), testsupport::WholeSeed{seed()});
        program = std::make_unique<testsupport::HeadlessProgram>(data.path(), gateway->url());
        c = std::make_unique<httplib::Client>(program->client());
    }

    void sign_in(const std::string& name) {
        auto post = [&](const std::string& path, const nlohmann::json& body) {
            auto r = c->Post(path, body.dump(), "application/json");
            if (!r) throw std::runtime_error("no answer to " + path);
            return *r;
        };
        post("/api/cairn-sso/logout", nlohmann::json::object());
        ASSERT_EQ(post("/api/email-login/request-code", {{"email", name + "@example.com"}}).status, 200);
        auto verified = post("/api/email-login/verify", {{"email", name + "@example.com"}, {"code", "123456"}});
        ASSERT_EQ(verified.status, 200) << verified.body;
        auto shell = c->Get("/api/desktop/shell");
        ASSERT_TRUE(shell);
        ASSERT_EQ(shell->status, 200) << shell->body;
    }

    // Any method; the status and the JSON answer (discarded when not JSON).
    std::pair<int, nlohmann::json> send(const std::string& method, const std::string& path,
                                        const nlohmann::json& body = nullptr) {
        httplib::Request req;
        req.method = method;
        req.path = path;
        if (!body.is_null()) {
            req.body = body.dump();
            req.set_header("Content-Type", "application/json");
        }
        auto r = c->send(req);
        if (!r) throw std::runtime_error("no answer to " + method + " " + path);
        return {r->status, nlohmann::json::parse(r->body, nullptr, false)};
    }
    std::pair<int, nlohmann::json> get(const std::string& path) { return send("GET", path); }
};

// A user of the stand-in's account book in the one team of these tests.
inline nlohmann::json program_user(const std::string& name, const std::string& role, const std::string& team) {
    nlohmann::json t = {{"id", team}, {"organizationId", "org-1"}, {"name", "Sales"}, {"teamType", "general"}, {"chainRole", role}};
    return {{"email", name + "@example.com"}, {"profileId", "p-" + name}, {"name", name}, {"code", "123456"}, {"teams", {t}}};
}

}  // namespace tidepost::labels
