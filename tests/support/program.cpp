#include "support/program.hpp"

#include "support/accounts.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
#include <sstream>
#include <thread>
#include <stdexcept>

namespace tidepost::testsupport {

namespace {
nlohmann::json cast_with(const nlohmann::json& tables) {
    auto seed = cast_json();
    // The default null leaves the cast's seed as it is; an object replaces its whole "tables"
    // entry.
    if (tables.is_object()) seed["tables"] = tables;
    return seed;
}
}  // namespace

GatewayProgram::GatewayProgram(const std::filesystem::path& folder, const nlohmann::json& tables)
    : GatewayProgram(folder, WholeSeed{cast_with(tables)}) {}

GatewayProgram::GatewayProgram(const std::filesystem::path& folder, const WholeSeed& seed) {
    std::filesystem::create_directories(folder);
    write_file(folder / "seed.json", seed.seed.dump());
    proc_.emplace(Process::spawn({(program_path().parent_path() / "gateway_standin").string(), "--seed",
                                  (folder / "seed.json").string()},
                                 {{}, folder / "gateway.out", folder / "gateway.err"}));
    // If no address comes, first_line throws and this destructor does not run, but proc_ is
    // already set and its own destructor kills the child.
    url_ = first_line(folder / "gateway.out");
}

GatewayProgram::~GatewayProgram() {
    proc_->signal(SIGTERM);
    proc_->wait_for(std::chrono::seconds(10));
}

HeadlessProgram::HeadlessProgram(const std::filesystem::path& home, std::optional<std::string> gateway_url, Env env,
                                 const std::filesystem::path& program)
    : home_(home) {
    std::filesystem::create_directories(home);
    SpawnOptions options;
    options.env = {{"HOME", home.string()},
                   {"XDG_DATA_HOME", (home / "share").string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"TIDEPOST_GATEWAY_URL", gateway_url.value_or("off")},
                   {"TIDEPOST_GATEWAY_PROJECT", "quillhub"}};
    // Added last so that a caller's entry overrides the defaults above, or removes one when it
    // holds no value.
    for (auto& kv : env) options.env.push_back(std::move(kv));
    options.stdout_file = home / "program.out";
    options.stderr_file = home / "program.err";
    std::filesystem::remove(options.stdout_file);
    proc_.emplace(Process::spawn({(program.empty() ? program_path() : program).string(), "--headless", "--port", "0"}, options));
    auto base = first_line(home / "program.out");
    port_ = std::stoi(base.substr(base.rfind(':') + 1));
    auto c = client();
    wait_until(
        [&] {
            // The path needs no real route, because any answer except 503 shows that start-up is
            // over; a failed connection keeps the polling going.
            auto r = c.Get("/api/no/such/route");
            return r && r->status != 503;
        },
        std::chrono::seconds(30));
}

HeadlessProgram::~HeadlessProgram() { stop(); }

bool HeadlessProgram::follow_restart(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::istringstream lines(read_file(home_ / "program.out"));
        std::string line;
        std::vector<std::string> addresses;
        while (std::getline(lines, line))
            if (line.starts_with("http://127.0.0.1:")) addresses.push_back(line);
        // The first address belongs to the run before the restart, so a second one must appear in
        // the same output file. With ports 40123 and then 40456 listed, port_ becomes 40456.
        if (addresses.size() >= 2) {
            port_ = std::stoi(addresses.back().substr(addresses.back().rfind(':') + 1));
            auto c = client();
            auto r = c.Get("/api/no/such/route");
            if (r && r->status != 503) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Calling it again, as the destructor does after a test stopped the program itself, sends no
// signal and gives the same status. The result is empty when the program has not ended within 10
// seconds.
std::optional<int> HeadlessProgram::stop() {
    proc_->signal(SIGTERM);
    return proc_->wait_for(std::chrono::seconds(10));
}

void HeadlessProgram::kill() {
    proc_->signal(SIGKILL);
    proc_->wait_for(std::chrono::seconds(10));
}

void HeadlessProgram::die_of(int sig) {
    proc_->signal(sig);
    proc_->wait_for(std::chrono::seconds(10));
}

httplib::Client HeadlessProgram::client() const {
    // The port is fixed when the client is made, so one taken before follow_restart() still points
    // at the old address.
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
}

int sign_in(const HeadlessProgram& program, const std::string& email) {
    auto c = program.client();
    auto code = c.Post("/api/email-login/request-code", nlohmann::json{{"email", email}}.dump(), "application/json");
    // Returns the status of the step that failed, or 0 when no HTTP answer came at all; verify is
    // tried only after a 200 here.
    if (!code || code->status != 200) return code ? code->status : 0;
    auto verify =
        c.Post("/api/email-login/verify", nlohmann::json{{"email", email}, {"code", "123456"}}.dump(), "application/json");
    return verify ? verify->status : 0;
}

}  // namespace tidepost::testsupport
