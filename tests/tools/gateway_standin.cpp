// The gateway stand-in as a program of its own, for the program run by
// hand, the demo and tests that run the real program (and the browser
// against it) as separate processes:
//   gateway_standin [--port N] [--seed FILE] [--project NAME]
//                   [--ai-delay MS] [--ai-rate-limited N]
// serves on 127.0.0.1 (port 0 picks one), prints its base address
// ("http://127.0.0.1:PORT") as the first line of standard output and its
// HTTPS hosts as the second ({"storage": the uploads' storage origin, for
// TIDEPOST_STORAGE_URL, "caFile": the CA that signed them, "updates": the
// update feed's base when the seed has "updates"}), and runs until SIGTERM
// or SIGINT. It serves everything the in-process stand-in
// serves (support/standin.hpp); the seed file is what `StandIn::load_seed`
// reads (tests/tools/standin-seed.example.json shows one), and its
// "aiWorkflows" member scripts the screening and classification workflows
// ({"morvane-email-screening": script, "desktop-zul-classify": script}, a
// script as `read_workflow_script` reads it), and the label catalogue chat
// takes the queued "answers" of a script under
// "morvane-label-catalog-adjust" before its own turns, as the team feedback
// chat does with those under "morvane-feedback-chat". The two flags set the delay
// of every call and the number of rate-limited first calls of both
// workflows, over what the seed says. "POST /control/notifications" adds a
// notification now (support/gateway_notifications.hpp); "POST
// /control/billing" moves a checkout on (support/gateway_billing.hpp);
// "POST /control/zul" {"unreachable": true|false} puts the label classifier
// out of reach and back, as `ZulService::set_unreachable` does in process;
// "POST /control/min-version" {"email", "minDesktopVersion": text or null}
// changes the lowest version a user's account shell asks for.
// "POST /control/hold", "/control/held" and "/control/release" hold chosen
// requests until the test lets them go, as `Fault::held` does in process.
#include "support/gateway.hpp"
#include "support/gateway_cards.hpp"
#include "support/gateway_guidance.hpp"
#include "support/gateway_integrations.hpp"
#include "support/gateway_label_design.hpp"
#include "support/gateway_notifications.hpp"
#include "support/gateway_labelling.hpp"
#include "support/gateway_rule_suggestions.hpp"
#include "support/gateway_screening.hpp"
#include "support/gateway_updates.hpp"
#include "support/test_ca.hpp"
#include "support/standin.hpp"
#include "support/stop_signal.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {
constexpr const char* kUsage =
    "usage: gateway_standin [--port N] [--seed FILE] [--project NAME] [--ai-delay MS] [--ai-rate-limited N]\n";

// A whole number from the command line no greater than `most`; none otherwise.
std::optional<unsigned long> whole(const std::string& text, unsigned long most) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return std::nullopt;
    auto n = std::stoul(text);
    if (n > most) return std::nullopt;
    return n;
}
}  // namespace

int main(int argc, char** argv) {
    tidepost::testsupport::Gateway::Options options;
    std::string seed_file;
    std::optional<unsigned long> ai_delay, ai_rate_limited;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= argc) {
            std::cerr << "missing value for " << arg << "\n" << kUsage;
            return 2;
        }
        std::string value = argv[++i];
        if (arg == "--port") {
            try {
                auto port = std::stoul(value);
                if (port > 65535) throw std::out_of_range(value);
                options.port = static_cast<std::uint16_t>(port);
            } catch (const std::exception&) {
                std::cerr << "not a port: " << value << "\n";
                return 2;
            }
        } else if (arg == "--seed") {
            seed_file = value;
        } else if (arg == "--project") {
            options.project = value;
        } else if (arg == "--ai-delay" || arg == "--ai-rate-limited") {
            auto n = whole(value, arg == "--ai-delay" ? 600'000 : 1'000'000);
            if (!n) {
                std::cerr << "not a whole number for " << arg << ": " << value << "\n";
                return 2;
            }
            (arg == "--ai-delay" ? ai_delay : ai_rate_limited) = *n;
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }

    nlohmann::json seed;
    if (!seed_file.empty()) {
        std::ifstream in(seed_file);
        seed = nlohmann::json::parse(in, nullptr, false);
        if (!in || seed.is_discarded()) {
            std::cerr << "cannot read seed file " << seed_file << " (missing, or not JSON)\n";
            return 2;
        }
    }

    tidepost::testsupport::catch_stop_signals();
    tidepost::testsupport::Gateway gateway(options);
    tidepost::testsupport::StandIn standin(gateway);
    // the guidance versions, the label classifier and AI screening, which tests build on
    // their own gateway
    tidepost::testsupport::serve_guidance(gateway);
    tidepost::testsupport::ZulService zul(gateway);
    tidepost::testsupport::serve_screening(gateway);
    tidepost::testsupport::ScreeningService screening(gateway);
    tidepost::testsupport::LabelAiService label_ai(gateway);
    tidepost::testsupport::LabelDesignService label_design(gateway);
    tidepost::testsupport::RuleOptimizeService rule_optimize(gateway);
    // the mail workflows' cards go out as the channel test posts: https to
    // public addresses, and plain http to the seed's "deliveryLocalHosts"
    tidepost::testsupport::CardPoster cards(tidepost::testsupport::delivery_options(seed));
    tidepost::testsupport::serve_workflow_notices(gateway, cards.cards());
    // a notification added now, for the browser tests and the demo (loopback only, as the whole stand-in)
    tidepost::testsupport::serve_notification_control(gateway, standin.accounts);
    // checkout sessions moved on, a balance used up, a billing refusal (loopback only)
    standin.billing.serve_control(gateway);
    // the label classifier out of reach and back (loopback only)
    gateway.on_route("POST", "/control/zul", [&zul](const tidepost::testsupport::Logged& request) {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("unreachable") || !body["unreachable"].is_boolean())
            return tidepost::testsupport::Answer::refused(400, "body is not {\"unreachable\": true|false}");
        zul.set_unreachable(body["unreachable"].get<bool>());
        return tidepost::testsupport::Answer::json({{"ok", true}});
    });
    // the required-update block shown and lifted under an open page (loopback only)
    gateway.on_route("POST", "/control/min-version", [&standin](const tidepost::testsupport::Logged& request) {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("email") || !body["email"].is_string() || !body.contains("minDesktopVersion") ||
            !(body["minDesktopVersion"].is_string() || body["minDesktopVersion"].is_null()))
            return tidepost::testsupport::Answer::refused(400, "body is not {\"email\": text, \"minDesktopVersion\": text|null}");
        auto user = standin.accounts.user(body["email"].get<std::string>());
        if (!user) return tidepost::testsupport::Answer::refused(400, "no such user");
        const auto& min = body["minDesktopVersion"];
        user->min_desktop_version = min.is_string() ? std::optional(min.get<std::string>()) : std::nullopt;
        standin.accounts.add(std::move(*user));
        return tidepost::testsupport::Answer::json({{"ok", true}});
    });
    // requests held until the test lets them go, as `Fault::held` holds them in process
    // (loopback only): "POST /control/hold" {"method", "path", "times"} holds the next
    // `times` requests (1 when left out) of that method and path (a trailing "*" matches
    // a prefix); "POST /control/held" {"count": n} answers {"held": true} once n requests
    // wait (false after 10 s); "POST /control/release" lets every waiting one go on
    gateway.on_route("POST", "/control/hold", [&gateway](const tidepost::testsupport::Logged& request) {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        const auto text = [&](const char* key) { return body.is_object() && body.contains(key) && body[key].is_string(); };
        const bool times_ok = body.is_object() && (!body.contains("times") || (body["times"].is_number_unsigned() &&
                                                                                  body["times"].get<std::uint64_t>() >= 1 &&
                                                                                  body["times"].get<std::uint64_t>() <= 1000));
        if (!text("method") || !text("path") || !times_ok)
            return tidepost::testsupport::Answer::refused(400, "body is not {\"method\", \"path\", \"times\"?: 1..1000}");
        auto fault = tidepost::testsupport::Fault::held(body["path"].get<std::string>());
        fault.method = body["method"].get<std::string>();
        fault.times = static_cast<int>(body.value("times", std::uint64_t{1}));
        gateway.inject(std::move(fault));
        return tidepost::testsupport::Answer::json({{"ok", true}});
    });
    gateway.on_route("POST", "/control/held", [&gateway](const tidepost::testsupport::Logged& request) {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("count") || !body["count"].is_number_unsigned())
            return tidepost::testsupport::Answer::refused(400, "body is not {\"count\": n}");
        return tidepost::testsupport::Answer::json({{"held", gateway.wait_held(body["count"].get<std::size_t>())}});
    });
    gateway.on_route("POST", "/control/release", [&gateway](const tidepost::testsupport::Logged&) {
        gateway.release();
        return tidepost::testsupport::Answer::json({{"ok", true}});
    });
    try {
        standin.load_seed(seed);
    } catch (const std::invalid_argument& e) {
        std::cerr << "seed file " << seed_file << ": " << e.what() << "\n";
        return 2;
    }
    // the AI workflows as the seed and the flags script them
    const nlohmann::json scripts = seed.is_object() ? seed.value("aiWorkflows", nlohmann::json::object()) : nlohmann::json::object();
    if (!scripts.is_object()) {
        std::cerr << "seed file " << seed_file << ": \"aiWorkflows\" is not an object\n";
        return 2;
    }
    for (const auto& [name, spec] : scripts.items()) {
        if (name != "morvane-email-screening" && name != "desktop-zul-classify" && name != "morvane-label-catalog-adjust" &&
            name != "morvane-feedback-chat") {
            std::cerr << "seed file " << seed_file << ": no AI workflow " << name << " to script\n";
            return 2;
        }
    }
    for (const char* name : {"morvane-email-screening", "desktop-zul-classify"}) {
        auto script = tidepost::testsupport::read_workflow_script(scripts.value(name, nlohmann::json::object()));
        if (!script) {
            std::cerr << "seed file " << seed_file << ": aiWorkflows." << name << ": " << script.error() << "\n";
            return 2;
        }
        if (ai_delay) script->delay = std::chrono::milliseconds(*ai_delay);
        if (ai_rate_limited) script->rate_limited = *ai_rate_limited;
        if (std::string_view(name) == "morvane-email-screening") screening.apply(*script);
        else zul.apply(*script);
    }
    if (scripts.contains("morvane-label-catalog-adjust")) {
        auto script = tidepost::testsupport::read_workflow_script(scripts["morvane-label-catalog-adjust"]);
        if (!script) {
            std::cerr << "seed file " << seed_file << ": aiWorkflows.morvane-label-catalog-adjust: " << script.error() << "\n";
            return 2;
        }
        for (auto& answer : script->answers) label_design.push("morvane-label-catalog-adjust", std::move(answer));
    }
    if (scripts.contains("morvane-feedback-chat")) {
        auto script = tidepost::testsupport::read_workflow_script(scripts["morvane-feedback-chat"]);
        if (!script) {
            std::cerr << "seed file " << seed_file << ": aiWorkflows.morvane-feedback-chat: " << script.error() << "\n";
            return 2;
        }
        for (auto& answer : script->answers) standin.feedback_chats.push_team(std::move(answer));
    }
    // the storage of uploads and the update host, over HTTPS as the program
    // asks for them
    tidepost::testsupport::TestCa::shared();
    standin.uploads.serve_over_https();
    std::unique_ptr<tidepost::testsupport::Gateway> update_gateway;
    std::unique_ptr<tidepost::testsupport::UpdateHost> updates;
    if (seed.is_object() && seed.contains("updates")) {
        update_gateway = std::make_unique<tidepost::testsupport::Gateway>(
            tidepost::testsupport::Gateway::Options{.project = options.project, .tls_host = "localhost"});
        updates = std::make_unique<tidepost::testsupport::UpdateHost>(*update_gateway);
        try {
            updates->load_seed(seed["updates"]);
            updates->serve_control(gateway);
        } catch (const std::exception& e) {
            std::cerr << "seed file " << seed_file << ": updates: " << e.what() << "\n";
            return 2;
        }
    }
    std::printf("%s\n", gateway.origin().c_str());
    {
        const char* ca = std::getenv("SSL_CERT_FILE");
        nlohmann::json hosts = {{"storage", standin.uploads.origin()}, {"caFile", ca ? ca : ""}};
        if (updates) hosts["updates"] = updates->base();
        std::printf("%s\n", hosts.dump().c_str());
    }
    std::fflush(stdout);

    tidepost::testsupport::wait_for_stop_signal();
    // A program that named a column the server's table lacks would fail
    // against the server: the browser tests read these lines at the end.
    const auto refused = tidepost::testsupport::Gateway::unknown_column_refusals();
    for (const auto& r : refused) std::cerr << "the gateway stand-in refused a column its table lacks: " << r << "\n";
    return refused.empty() ? 0 : 3;
}
