// The real program for tests that need a whole process: the headless
// program on a free loopback port in a fresh home, optionally against the
// gateway stand-in program, with the address lines read from their output.
#pragma once

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tidepost::testsupport {

// A whole seed for the stand-in program (`StandIn::load_seed`), in place
// of the cast of test accounts.
struct WholeSeed {
    nlohmann::json seed;
};

// The gateway stand-in as a program of its own, seeded with the cast of
// test accounts and the rows of `tables` ({name: [rows]}), or with a whole
// seed of the test's own.
class GatewayProgram {
public:
    explicit GatewayProgram(const std::filesystem::path& folder, const nlohmann::json& tables = nullptr);
    GatewayProgram(const std::filesystem::path& folder, const WholeSeed& seed);
    ~GatewayProgram();
    const std::string& url() const { return url_; }

private:
    std::optional<Process> proc_;
    std::string url_;
};

class HeadlessProgram {
public:
    using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // Starts the program with its home in `home` (HOME and the XDG folders
    // inside it), talking to `gateway_url` when given, with `env` on top;
    // waits until it answers other than "starting". `program` runs another
    // executable than the build's (an installed copy, say).
    HeadlessProgram(const std::filesystem::path& home, std::optional<std::string> gateway_url, Env env = {},
                    const std::filesystem::path& program = {});
    ~HeadlessProgram();

    int port() const { return port_; }
    httplib::Client client() const;
    // Whether the process still runs.
    bool running() { return proc_->running(); }
    pid_t pid() const { return proc_->pid(); }
    // After the program replaced itself (a restart into an update): waits
    // for the address it printed next and talks to that from then on.
    bool follow_restart(std::chrono::seconds limit);
    // Ends it with SIGTERM; its exit status.
    std::optional<int> stop();
    // Waits up to `limit` for it to end by itself; its exit status.
    std::optional<int> wait_for(std::chrono::seconds limit) { return proc_->wait_for(limit); }
    // Ends it at once with SIGKILL, as a crash or a power cut would.
    void kill();
    // Sends it `sig` (a fatal signal, say) and waits for its end.
    void die_of(int sig);
    // The data folder (XDG_DATA_HOME/TidePost).
    std::filesystem::path data_dir() const { return home_ / "share" / "TidePost"; }

private:
    std::filesystem::path home_;
    std::optional<Process> proc_;
    int port_ = 0;
};

// Signs `email` in through the program's sign-in routes (the stand-in
// accepts the code "123456"); the verify answer's status.
int sign_in(const HeadlessProgram& program, const std::string& email);

}  // namespace tidepost::testsupport
