// The gateway stand-in as a program of its own, for tests that run the real
// program (and the browser against it) as separate processes:
//   gateway_standin [--port N] [--seed FILE] [--project NAME]
// serves on 127.0.0.1 (port 0 picks one), prints its base address
// ("http://127.0.0.1:PORT") as the first line of standard output, and runs
// until SIGTERM or SIGINT. The seed file is
// the JSON that `Gateway::load_seed` reads, and its "accounts" member (a
// list of users as `Accounts::add` reads them) turns on the sign-in and
// account workflows. The trash's server functions, the label tables with
// their writing functions, the inbox feed views, handling's tables and
// functions, the guidance versions and the label classification service are
// always served.
#include "support/accounts.hpp"
#include "support/gateway.hpp"
#include "support/gateway_guidance.hpp"
#include "support/gateway_handling.hpp"
#include "support/gateway_label_writes.hpp"
#include "support/gateway_labels.hpp"
#include "support/gateway_screening.hpp"
#include "support/gateway_trash.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    tidepost::testsupport::Gateway::Options options;
    std::string seed_file;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << arg << "\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") options.port = static_cast<std::uint16_t>(std::stoi(value()));
        else if (arg == "--seed") seed_file = value();
        else if (arg == "--project") options.project = value();
        else {
            std::cerr << "usage: gateway_standin [--port N] [--seed FILE] [--project NAME]\n";
            return 2;
        }
    }

    nlohmann::json seed;
    if (!seed_file.empty()) {
        std::ifstream in(seed_file);
        seed = nlohmann::json::parse(in, nullptr, false);
        if (!in || seed.is_discarded()) {
            std::cerr << "cannot read seed file " << seed_file << "\n";
            return 2;
        }
    }

    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    tidepost::testsupport::Gateway gateway(options);
    gateway.load_seed(seed);
    tidepost::testsupport::serve_trash_functions(gateway);
    tidepost::testsupport::serve_labels(gateway);
    tidepost::testsupport::serve_handling(gateway);
    tidepost::testsupport::serve_label_writes(gateway);
    tidepost::testsupport::serve_guidance(gateway);
    tidepost::testsupport::ZulService zul(gateway);
    std::optional<tidepost::testsupport::Accounts> accounts;
    if (seed.is_object() && seed.contains("accounts")) {
        accounts.emplace(gateway);
        for (const auto& user : seed["accounts"]) accounts->add(user);
    }
    std::printf("%s\n", gateway.origin().c_str());
    std::fflush(stdout);

    while (!stop) ::usleep(100'000);
    return 0;
}
