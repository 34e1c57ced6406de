// A GoogleTest fixture for whole-program tests: one Dovecot on loopback for
// the suite (under the name "localhost", which the program resolves on its
// own), the gateway stand-in whole with the scripted screening and label
// classification services, one space whose mailbox on that Dovecot is
// connected for Sam (profile "p-sam", code "123456"), and headless programs
// started against them with desktop screening on.
#pragma once

#include "support/dovecot.hpp"
#include "support/gateway.hpp"
#include "support/gateway_screening.hpp"
#include "support/program.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tidepost::testsupport {

class ProgramWorld : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    static inline Dovecot* server = nullptr;

    // The space and its mailbox: a team space Sam manages, or Sam's personal space.
    struct Space {
        std::string organization_id;
        std::string team_id;
        std::string mailbox_id;
        std::string user;  // the mailbox's login on Dovecot (its password is "pw-" + user)
        bool personal = false;
        std::vector<std::string> other_teams;  // more team spaces Sam manages (no mailbox)
        std::string profile_id = "p-sam";      // Sam's profile (a UUID where a table keeps it as one)
    };

    explicit ProgramWorld(const std::string& folder) : dir(folder) {}

    TempDir dir;
    Gateway gw;
    StandIn standin{gw};
    ScreeningService ai{gw};
    ZulService zul{gw};
    Space space;

    // Serves screening and guidance, adds Sam (team admin of `s`), the
    // space's `teams` row, the smart-inbox app and the connected mailbox.
    void connect(Space s);
    // Another user of the space's team with `role` ("team_admin", "member"),
    // profile `profile`, code "123456".
    void add_member(const std::string& email, const std::string& profile, const std::string& role);
    // Puts a raw message into the mailbox's INBOX.
    void deliver(const std::string& raw);
    // The headless program with its home in dir/`home`, against the stand-in.
    std::unique_ptr<HeadlessProgram> start(const std::string& home = "home");
    // A program started and signed in as Sam.
    std::unique_ptr<HeadlessProgram> start_signed_in(const std::string& home = "home");

    static bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit);
    // A local API call: its status (0 when no answer) and JSON body.
    static std::pair<int, nlohmann::json> call(const HeadlessProgram& program, const std::string& method,
                                               const std::string& path, const nlohmann::json& body = nullptr);
    // The numbers a program's log lines matching `pattern` (one group, the
    // number) carry, in the order written.
    static std::vector<int> logged_counts(const HeadlessProgram& program, const std::string& pattern);
    std::size_t screened() { return gw.select("email_messages", {{"processing_status.eq", "completed"}}).size(); }
};

// A plain text message with `id` as its Message-ID's local part.
std::string plain_message(const std::string& id, const std::string& from, const std::string& subject,
                          const std::string& body = "请报价。");

}  // namespace tidepost::testsupport
