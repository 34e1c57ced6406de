#include "support/standin.hpp"

#include "support/gateway_attachments.hpp"
#include "support/gateway_changes.hpp"
#include "support/gateway_handling.hpp"
#include "support/gateway_label_design.hpp"
#include "support/gateway_label_writes.hpp"
#include "support/gateway_labels.hpp"
#include "support/gateway_notifications.hpp"
#include "support/gateway_settings.hpp"
#include "support/gateway_trash.hpp"
#include "support/gateway_workflows.hpp"
#include "support/gateway_work_jobs.hpp"
#include "support/gateway_works.hpp"

namespace tidepost::testsupport {

using nlohmann::json;

namespace {

// The returned callback holds `accounts` by reference and looks the caller up afresh on each call,
// so accounts added after construction are found too. It must not outlive `accounts`. A call that
// belongs to no member gives an empty owner.
MailboxWorkflows::OwnerOf owner_through(const Accounts& accounts) {
    return [&accounts](const Call& call) -> std::optional<MailboxWorkflows::Owner> {
        auto member = accounts.member_of(call);
        if (!member) return std::nullopt;
        return MailboxWorkflows::Owner{member->organization_id, member->team_id, member->profile_id};
    };
}

}  // namespace

// Members are built in the order the header declares them, not in the order of this list.
// `accounts` has to stay declared ahead of `mailboxes`, `attachment_passwords`, `integrations`,
// `reminders` and `billing`, which receive it here. The token lambdas capture the caller's gateway
// itself, so they stay valid after the constructor returns.
StandIn::StandIn(Gateway& gateway)
    : gw(gateway),
      accounts(gateway),
      mailboxes(gateway, owner_through(accounts)),
      uploads(gateway, [&gateway](const std::string& token) { return gateway.live(token); }),
      analytics(gateway, [&gateway](const std::string& token) { return gateway.live(token); }),
      extractions(gateway),
      reply_drafts(gateway),
      attachment_analysis(gateway),
      attachment_vision(gateway),
      attachment_passwords(gateway, owner_through(accounts)),
      workflow_suggestions(gateway),
      integrations(gateway, accounts),
      reminders(gateway, accounts),
      billing(gateway, accounts),
      feedback_chats(gateway),
      scene_drafts(gateway) {
    // Every extension of the server, in one place; a subsystem adds its own here.
    serve_mail_tables(gateway);
    serve_trash_functions(gateway);
    serve_labels(gateway);  // with the inbox's feed views and functions
    serve_handling(gateway);
    serve_label_writes(gateway);
    serve_label_design(gateway);
    serve_user_scenes(gateway);
    serve_workflows(gateway);
    serve_works(gateway);
    serve_work_jobs(gateway);
    serve_attachments(gateway);
    serve_notifications(gateway, accounts);
    serve_changes(gateway, accounts);
    serve_settings(gateway, accounts);
}

void StandIn::load_seed(const json& seed) {
    if (auto loaded = gw.load_seed(seed); !loaded) throw std::invalid_argument(loaded.error());
    // Such a seed has none of the keys looked up below, so there is nothing more to read.
    if (!seed.is_object()) return;
    if (auto lifetime = seed.find("tokenLifetimeSeconds"); lifetime != seed.end()) {
        // The JSON library marks a parsed 60 as unsigned, but not -60 or 1.5. A seed built in C++
        // must also use an unsigned value such as 60u, since a plain int is stored as signed and
        // refused here.
        if (!lifetime->is_number_unsigned() || lifetime->get<std::uint64_t>() == 0)
            throw std::invalid_argument("tokenLifetimeSeconds is not a positive whole number");
        accounts.set_token_lifetime(std::chrono::seconds(lifetime->get<std::uint64_t>()));
    }
    if (auto users = seed.find("accounts"); users != seed.end()) {
        if (!users->is_array()) throw std::invalid_argument("\"accounts\" is not a list");
        for (const auto& user : *users) {
            if (!user.is_object() || !user.contains("email")) throw std::invalid_argument("an account without \"email\"");
            accounts.add(user);
        }
    }
    if (auto rows = seed.find("mailboxes"); rows != seed.end()) {
        if (!rows->is_array()) throw std::invalid_argument("\"mailboxes\" is not a list");
        // Each row is copied because the seed is const and the password is cut out before the row
        // is added.
        for (auto row : *rows) {
            if (!row.is_object() || !row.contains("id") || !row.contains("team_id"))
                throw std::invalid_argument("a mailbox without \"id\" or \"team_id\"");
            std::optional<std::string> password;
            // A password that is not a string counts as none, yet it is still erased from the row.
            if (auto pw = row.find("password"); pw != row.end() && pw->is_string()) password = pw->get<std::string>();
            row.erase("password");
            mailboxes.add(row, password);
        }
    }
    integrations.load_seed(seed);
    if (auto reading = seed.find("extractionsFromInput"); reading != seed.end()) {
        if (!reading->is_boolean()) throw std::invalid_argument("\"extractionsFromInput\" is not true or false");
        extractions.answer_from_input(reading->get<bool>());
    }
    if (auto planned = seed.find("signInReminders"); planned != seed.end()) {
        if (!planned->is_array()) throw std::invalid_argument("\"signInReminders\" is not a list");
        for (const auto& p : *planned) {
            auto after = p.is_object() ? p.find("afterSeconds") : p.end();
            // The order of these tests matters: the object check guards the lookups by key, and
            // the comparison with `end()` guards the dereference after it.
            if (!p.is_object() || text_of(p, "email").empty() || text_of(p, "workId").empty() || after == p.end() ||
                !after->is_number_unsigned())
                throw std::invalid_argument("a sign-in reminder needs \"email\", \"workId\" and whole \"afterSeconds\"");
            reminders.after_sign_in(text_of(p, "email"), text_of(p, "workId"), std::chrono::seconds(after->get<std::uint64_t>()));
        }
    }
    if (auto limits = seed.find("teamLimits"); limits != seed.end()) {
        if (!limits->is_object()) throw std::invalid_argument("\"teamLimits\" is not {organisation: most}");
        for (const auto& [org, most] : limits->items()) {
            // Zero is accepted here, unlike for the token lifetime.
            if (!most.is_number_unsigned()) throw std::invalid_argument("a team limit is not a whole number");
            accounts.set_team_limit(org, most.get<std::size_t>());
        }
    }
    // Read after "accounts", because an invitation is refused when its teams are not held by an
    // account.
    if (auto invites = seed.find("teamInvitations"); invites != seed.end()) {
        if (!invites->is_array()) throw std::invalid_argument("\"teamInvitations\" is not a list");
        for (const auto& i : *invites) {
            if (!i.is_object() || text_of(i, "email").empty() || !i.contains("teamIds") || !i["teamIds"].is_array())
                throw std::invalid_argument("a team invitation needs \"email\" and \"teamIds\"");
            std::vector<std::string> ids;
            // Ids that are not strings are dropped without an error: ["t1", 7] invites into "t1"
            // alone.
            for (const auto& id : i["teamIds"])
                if (id.is_string()) ids.push_back(id);
            const auto delivery = text_of(i, "delivery");
            if (accounts.invite(text_of(i, "email"), ids, delivery.empty() ? "pending" : delivery, i.value("expired", false)).empty())
                throw std::invalid_argument("a team invitation names a team no account holds");
        }
    }
    if (auto b = seed.find("billing"); b != seed.end()) {
        // The json default lets a missing "autoAdvance" pass as false, while a present value of
        // another type gets this message instead of the library's own type error.
        if (!b->is_object() || !b->value("autoAdvance", json(false)).is_boolean())
            throw std::invalid_argument("\"billing\" is not {\"autoAdvance\": true|false}");
        billing.set_auto_advance(b->value("autoAdvance", false));
    }
}

}  // namespace tidepost::testsupport
