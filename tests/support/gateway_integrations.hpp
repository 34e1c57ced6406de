// Team assignment rules and alert integrations on the gateway stand-in: the
// rule tables (a name unique within its team ignoring case, targets that go
// with their rule), the alert tables (flow targets, flow rules, the team's
// alert configuration, Cairn bindings, the platform's switches), and the
// four privileged workflows the settings pages call:
// - "desktop-alert-channel": create (address and signing secret kept
//   sealed, a hint beside them, at most 10 channels a team), update, and a
//   test card posted through the program's guarded delivery;
// - "desktop-cairn": nickname binding and automatic binding, the directory
//   search and the Cairn group channels, over a seeded Cairn directory;
// - "desktop-alert-account": binding and automatic matching of members' IM
//   accounts over a seeded directory per IM provider;
// - "desktop-im-app": saving an app (its secret kept sealed, never in a
//   table; accounts found through another app key are cleared) and a test
//   whose outcome the test or seed scripts, recorded on the app's row.
// No IM platform is reachable here: their directories are seeded, and group
// robots are plain webhook posts through the same delivery.
#pragma once

#include "support/accounts.hpp"
#include "support/gateway.hpp"
#include "workflows/delivery.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tidepost::testsupport {

// The stand-in's sealing of a channel's address or secret ("enc:v1:…"),
// reversible only by this process; `open_sealed` gives back the text (a
// text that is not sealed comes back as it is, as seeded channels keep
// their address in the clear).
std::string seal_text(const std::string& text);
std::string open_sealed(const std::string& text);

// The rule and alert tables' unique keys, defaults and the rule targets'
// foreign key (also for the mail workflows' tests, which read some of them).
void serve_integration_tables(Gateway& gateway);

// The guarded delivery's options a seed asks for: by default https to public
// addresses only; the seed's "deliveryLocalHosts" add plain http to those
// (loopback) host names, as the demo's webhook sink needs.
workflows::delivery::Options delivery_options(const nlohmann::json& seed);

class Integrations {
public:
    // Installs the tables and the four workflows; both must outlive this.
    Integrations(Gateway& gateway, const Accounts& accounts);
    ~Integrations();
    Integrations(const Integrations&) = delete;
    Integrations& operator=(const Integrations&) = delete;

    // How channel tests are delivered (hosts configured as local, plain http).
    void set_delivery(workflows::delivery::Options options);
    // The outcomes of the channel tests so far.
    std::vector<workflows::delivery::Outcome> deliveries() const;

    // Cairn: people {"userId", "name", "email", "departed"} and groups
    // {"groupId", "code", "name"}.
    void seed_cairn(std::vector<nlohmann::json> people, std::vector<nlohmann::json> groups);
    // One IM provider's people {"userId", "name", "email"}.
    void seed_im_directory(const std::string& provider, std::vector<nlohmann::json> people);
    // The outcome of the next tests of an IM app: none passes, a text fails with it.
    void script_app_test(const std::string& provider, std::optional<std::string> error);
    // The secret the IM app of an organisation holds (sealed), for tests.
    std::optional<std::string> app_secret(const std::string& organization_id, const std::string& provider) const;
    // An older server whose `mail_alert_rules` has no `assign_mode`.
    void drop_assign_mode();

    // From a seed: {"cairnDirectory": {"people", "groups"},
    // "imDirectory": {provider: [people]}, "imAppTests": {provider: error or null}}.
    void load_seed(const nlohmann::json& seed);

    struct State;

private:
    Gateway& gw_;
    std::shared_ptr<State> state_;
};

}  // namespace tidepost::testsupport
