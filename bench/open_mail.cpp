// Opening one e-mail stored on this computer: GET /api/emails/{id}/body
// through api::serve against the gateway stand-in, with 20 ms added to
// every stand-in table request. The mailbox belongs to the caller's space;
// the label catalogue is everyone's (the open e-mail needs no server read
// once the catalogue is memoised), or holds a members-only label (the
// e-mail's labels are read from the server each time). Reports the server
// requests one opening costs.
#include "inbox_world.hpp"

#include "core/util.hpp"

using namespace tidepost;
using bench::kTeam;
using nlohmann::json;

namespace {

constexpr const char* kEmail = "00000000-0000-4000-8000-000000000042";
constexpr const char* kUrl = "quillhub://localhost/api/emails/00000000-0000-4000-8000-000000000042/body";

struct World : bench::InboxWorld {
    explicit World(bool members_only) {
        auto& gw = signed_in.gw;
        std::vector<json> catalogue{{{"id", "l0"}, {"key", "orders"}, {"name", "Orders"}, {"organization_id", "org-1"}, {"team_id", kTeam}}};
        if (members_only)
            catalogue.push_back({{"id", "l1"}, {"key", "secret"}, {"name", "Secret"}, {"visibility", "members"},
                                 {"visible_profile_ids", {"someone-else"}}, {"organization_id", "org-1"}, {"team_id", kTeam}});
        gw.seed("email_labels", catalogue);
        gw.seed("email_messages", {{{"id", kEmail}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"mailbox_id", "mb-1"},
                                    {"ai_labels", {"orders"}}}});
        auto conn = signed_in.state.db.conn();
        const auto now = core::util::now_iso();
        std::string text;
        for (int i = 0; i < 200; ++i) text += "A line of the message's text, the kind a reader scrolls through. ";
        if (!conn || !conn->execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at, team_id, server_linked) "
                                    "VALUES ('mb-1', 'ann@example.test', ?1, ?1, ?2, 1)",
                                    now, kTeam) ||
            !conn->execute("INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, created_at, "
                           "registered, body_text, body_html) VALUES (?1, 'mb-1', 'INBOX', 1, 1, ?2, ?2, 1, ?3, ?4)",
                           kEmail, now, text, "<p>" + text + "</p>"))
            throw std::runtime_error("cannot store the local message");
        slow_tables(std::chrono::milliseconds(20));
        ready();
    }
};

void open(benchmark::State& state, World& w) {
    double requests = 0;
    for (auto _ : state) w.get(state, kUrl, requests);
    state.counters["server_requests"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
}

void BM_OpenLocalMail(benchmark::State& state) {
    static auto* w = new World(false);
    open(state, *w);
}
BENCHMARK(BM_OpenLocalMail)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenLocalMailMembersOnlyLabels(benchmark::State& state) {
    static auto* w = new World(true);
    open(state, *w);
}
BENCHMARK(BM_OpenLocalMailMembersOnlyLabels)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
