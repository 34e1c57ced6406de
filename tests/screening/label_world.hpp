// A signed-in world for the classification of stored mail: Alice in her
// personal space (she manages it) over the whole gateway stand-in, with the
// label classifier, the label AI workflows, her organisation paying and the
// smart-classification app on; helpers seed labels and e-mails of the space.
#pragma once

#include "account/remote.hpp"
#include "account/shell.hpp"
#include "support/gateway_labelling.hpp"
#include "support/gateway_screening.hpp"
#include "support/signed_in.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tidepost::screening {

class LabelWorld : public ::testing::Test {
protected:
    testsupport::AliceWorld world;
    testsupport::ZulService zul{world.gw};
    testsupport::LabelAiService ai{world.gw};
    std::string org = "org-a";
    std::string team = testsupport::kPersonalA;

    LabelWorld() {
        account::shell::save_active_space_id(world.state.db, team);
        testsupport::pay_for(world.gw, team, org);
        testsupport::set_sorting(world.gw, org, true);
    }

    account::remote::Remote remote() {
        auto r = account::remote::connect(world.state);
        if (!r) throw std::runtime_error(r.error().message);
        return *r;
    }

    void label(const std::string& key, const std::string& name, nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json r = {{"id", "id-" + key}, {"key", key},      {"name", name},      {"organization_id", org},
                            {"team_id", team},   {"enabled", true}, {"sort_order", 1}};
        r.update(extra);
        world.gw.seed("email_labels", {r});
    }

    // An analysed, untagged e-mail of the space.
    void email(const std::string& id, const std::string& subject, nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json r = {{"id", id},
                            {"organization_id", org},
                            {"team_id", team},
                            {"subject", subject},
                            {"sender_address", "a@example.com"},
                            {"ai_labels", nlohmann::json::array()},
                            {"processing_status", "completed"},
                            {"ai_processed_at", "2026-01-01T00:00:00Z"},
                            {"received_at", "2026-01-01T00:00:00Z"},
                            {"deleted_at", nullptr},
                            {"labels_edited_at", nullptr}};
        r.update(extra);
        world.gw.seed("email_messages", {r});
    }

    nlohmann::json server_email(const std::string& id) const {
        for (const auto& r : world.gw.rows("email_messages"))
            if (r.value("id", "") == id) return r;
        return nullptr;
    }
    nlohmann::json labels_of(const std::string& id) const { return server_email(id).value("ai_labels", nlohmann::json()); }

    // The "onboarding.relabel" audit records written so far.
    std::vector<nlohmann::json> audits() const {
        std::vector<nlohmann::json> out;
        for (const auto& r : world.gw.rows("audit_logs"))
            if (r.value("action", "") == "onboarding.relabel") out.push_back(r);
        return out;
    }
    // The JSON of a successful answer.
    static nlohmann::json answer(const api::http::Result& r) { return r->as_json()->value; }

    static std::string id_of(int n) { return fmt::format("e-{:04}", n); }
};

}  // namespace tidepost::screening
