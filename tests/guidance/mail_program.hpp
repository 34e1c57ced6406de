// The headless program over a real Dovecot mailbox and the gateway stand-in
// of this process: one Dovecot for the suite (host "localhost"), AI
// screening and the label classifier on the stand-in, one team of an
// organisation that has the smart-classification app, its mailbox on
// Dovecot, and the program started with desktop screening on. A test adds
// its users and mail, then starts the program.
#pragma once

#include "support/dovecot.hpp"
#include "support/gateway_guidance.hpp"
#include "support/gateway_screening.hpp"
#include "support/program.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace tidepost::guidance::program_test {

class MailProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::DovecotOptions options;
        options.host = "localhost";
        server = testsupport::Dovecot::start(options).release();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static inline testsupport::Dovecot* server = nullptr;

    struct Space {
        std::string org;
        std::string team;
        std::string mailbox;  // the mailbox row's id
        std::string user;     // the Dovecot login and the mailbox address
    };

    // The team, its app, the Dovecot user and the team's mailbox.
    explicit MailProgram(Space space, std::string folder) : space(std::move(space)), dir(std::move(folder)) {
        testsupport::serve_screening(gw);
        testsupport::serve_guidance(gw);
        server->add_user({this->space.user, "pw"});
        gw.seed("teams", {{{"id", this->space.team}, {"organization_id", this->space.org}, {"name", "组"},
                           {"status", "active"}, {"space_kind", "team"}}});
        gw.seed("organization_app_purchases",
                {{{"id", "ap"}, {"organization_id", this->space.org}, {"app_id", "smart-inbox"}, {"enabled", true}}});
        standin.mailboxes.add({{"id", this->space.mailbox},
                               {"organization_id", this->space.org},
                               {"team_id", this->space.team},
                               {"email", this->space.user},
                               {"status", "connected"},
                               {"settings",
                                {{"host", "localhost"}, {"port", server->imaps_port()}, {"secure", true},
                                 {"smtpHost", "localhost"}, {"smtpPort", 465}, {"smtpSecurity", "tls"}}}},
                              "pw");
    }

    Space space;
    testsupport::TempDir dir;
    testsupport::Gateway gw;
    testsupport::StandIn standin{gw};
    testsupport::ScreeningService ai{gw};
    testsupport::ZulService zul{gw};
    std::unique_ptr<testsupport::HeadlessProgram> program;
    std::unique_ptr<httplib::Client> client;

    // A user of the team with `role` ("team_admin", "member"), code "123456".
    void add_user(const std::string& email, const std::string& profile, const std::string& role) {
        standin.accounts.add(nlohmann::json{{"email", email},
                                            {"profileId", profile},
                                            {"name", profile},
                                            {"code", "123456"},
                                            {"teams",
                                             {{{"id", space.team}, {"organizationId", space.org}, {"name", "组"},
                                               {"chainRole", role}, {"tenantRole", role == "team_admin" ? "owner" : "member"}}}}});
    }

    // A plain-text message into the mailbox's INBOX.
    void deliver(const std::string& id, const std::string& from, const std::string& subject, const std::string& body = "请报价。") {
        server->deliver(space.user, "INBOX",
                        fmt::format("From: {}\r\nTo: {}\r\nSubject: {}\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
                                    "Message-ID: <{}@example.test>\r\nMIME-Version: 1.0\r\n"
                                    "Content-Type: text/plain; charset=utf-8\r\n\r\n{}\r\n",
                                    from, space.user, subject, id, body));
    }

    void start_program() {
        const char* ca = std::getenv("SSL_CERT_FILE");
        program = std::make_unique<testsupport::HeadlessProgram>(
            dir.path() / "home", gw.origin(),
            testsupport::HeadlessProgram::Env{{"SSL_CERT_FILE", ca ? std::optional<std::string>(ca) : std::nullopt},
                                              {"TIDEPOST_LOCAL_MAIL_HOSTS", "localhost"},
                                              {"DESKTOP_AI_SCREENING", "on"}});
        client = std::make_unique<httplib::Client>(program->client());
        client->set_read_timeout(60, 0);
    }

    // GET, POST or PATCH; the status and the JSON answer (0 without an answer).
    std::pair<int, nlohmann::json> call(const std::string& method, const std::string& path,
                                        const nlohmann::json& body = nullptr) {
        auto r = method == "GET"     ? client->Get(path)
                 : method == "PATCH" ? client->Patch(path, body.dump(), "application/json")
                                     : client->Post(path, body.dump(), "application/json");
        if (!r) return {0, nlohmann::json()};
        return {r->status, nlohmann::json::parse(r->body, nullptr, false)};
    }

    static bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return done();
    }

    std::size_t completed() const { return gw.select("email_messages", {{"processing_status.eq", "completed"}}).size(); }
};

}  // namespace tidepost::guidance::program_test
