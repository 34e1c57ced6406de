// The works pages at scale, with every stand-in table request answering
// after a delay (a server far away): the default works list over 100 and
// 1,000 open works (one read, ordered here, then owner names, plug-in names
// and e-mail summaries asked for together), and the detail of a work with
// 100 e-mails and 150 listed attachments (two stages of parallel reads).
// Wall time per page and server requests per page; ten runs, the median is
// the figure. The list is also measured side by side with a bare client:
// each round loads the page, then sends the same server requests (as the
// stand-in logged them) from eight threads at once, so the ratio of the
// medians is what waiting on one request after another costs. A third
// client sends them again eight at a time but only as the list's reads
// depend on one another (the works first, each e-mail read after the link
// read that names its e-mails), parsing nothing: the least that order
// costs, whoever reads it.
#include "inbox_world.hpp"
#include "side_by_side.hpp"

#include <fmt/core.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cctype>
#include <map>
#include <thread>

using namespace tidepost;
using bench::kTeam;
using nlohmann::json;

namespace {

std::string id_of(int kind, int i) { return fmt::format("{:08x}-0000-4000-8000-{:012}", kind, i); }

struct World : bench::InboxWorld {
    explicit World(int open_works) {
        auto& gw = signed_in.gw;
        std::vector<json> works, links, mails, attachments, profiles;
        for (int i = 0; i < open_works; ++i) {
            works.push_back({{"id", id_of(1, i)}, {"organization_id", "org-1"}, {"team_id", kTeam},
                             {"app_id", i % 3 ? json("bills") : json(nullptr)}, {"title", fmt::format("账单 {}", i)},
                             {"next_step", "付款"}, {"status", "todo"},
                             {"due_at", i % 4 ? json(fmt::format("2025-0{}-{:02}T00:00:00Z", 1 + i % 9, 1 + i % 28)) : json(nullptr)},
                             {"fields", {{"vendor", "Acme"}}}, {"field_changes", json::array()}, {"email_count", 1},
                             {"owner_profile_id", fmt::format("p-{}", i % 20)}, {"updated_at", "2025-01-01T00:00:00Z"}});
            links.push_back({{"organization_id", "org-1"}, {"team_id", kTeam}, {"work_id", id_of(1, i)},
                             {"email_id", id_of(2, i)}});
            mails.push_back({{"id", id_of(2, i)}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"subject", "s"},
                             {"received_at", fmt::format("2025-01-{:02}T00:00:00Z", 1 + i % 28)},
                             {"ai_summary", "请在月底前付款"}, {"handling_state", "todo"}});
        }
        for (int i = 0; i < 20; ++i) profiles.push_back({{"id", fmt::format("p-{}", i)}, {"display_name", fmt::format("成员 {}", i)}});
        // the detail's work: 100 more e-mails, 150 attachments among them
        for (int i = 0; i < 100; ++i) {
            links.push_back({{"organization_id", "org-1"}, {"team_id", kTeam}, {"work_id", id_of(1, 0)}, {"email_id", id_of(3, i)}});
            mails.push_back({{"id", id_of(3, i)}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"subject", "s"},
                             {"received_at", fmt::format("2024-12-{:02}T00:00:00Z", 1 + i % 28)}, {"handling_state", "todo"}});
        }
        for (int i = 0; i < 150; ++i)
            attachments.push_back({{"id", id_of(4, i)}, {"organization_id", "org-1"}, {"team_id", kTeam},
                                   {"email_message_id", id_of(3, i % 100)}, {"filename", "a.pdf"},
                                   {"content_disposition", "attachment"}, {"size_bytes", 1000},
                                   {"created_at", "2024-12-01T00:00:00Z"}});
        gw.seed("works", std::move(works));
        gw.seed("work_emails", std::move(links));
        gw.seed("email_messages", std::move(mails));
        gw.seed("email_attachments", std::move(attachments));
        gw.seed("profiles", std::move(profiles));
        ready();
        slow_tables(std::chrono::milliseconds(50));
    }
};

World& world(int open_works = 1000) {
    static std::map<int, World*> made;
    auto& w = made[open_works];
    if (!w) w = new World(open_works);
    return *w;
}

std::chrono::milliseconds delay_of(benchmark::State& state) {
    return std::chrono::milliseconds(state.range(1));
}

// The headers of a logged request to send again (those the client sets
// itself left out).
httplib::Headers resend_headers(const testsupport::Logged& request) {
    httplib::Headers headers;
    for (const auto& [name, value] : request.headers) {
        auto lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower != "host" && lower != "content-length" && lower != "connection" && lower != "accept-encoding" &&
            lower != "user-agent")
            headers.emplace(name, value);
    }
    return headers;
}

// Sends `requests` (GETs as logged) from eight threads, each with a
// connection of its own; fails the run on an answer other than 200.
void bare_client(benchmark::State& state, std::uint16_t port, const std::vector<testsupport::Logged>& requests) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            for (std::size_t i; (i = next++) < requests.size();) {
                auto r = client.Get(requests[i].target, resend_headers(requests[i]));
                if (!r || r->status != 200) failed = true;
            }
        });
    for (auto& t : threads) t.join();
    if (failed) state.SkipWithError("the bare client's request failed");
}

// Sends `requests` as the works list's reads depend on one another: the
// works read alone; then, from eight threads taking requests in the order
// they became ready, the others, each e-mail read ("email_messages" with
// "id.in") once a link read ("work_emails") answered with the first e-mail
// it asks for. No answer is parsed. Fails the run on an answer other than
// 200 or an e-mail read no link answer released.
void order_bound_client(benchmark::State& state, std::uint16_t port, const std::vector<testsupport::Logged>& requests) {
    auto ends = [](const testsupport::Logged& r, std::string_view table) { return r.path.ends_with("/" + std::string(table)); };
    std::atomic<bool> failed{false};
    auto send = [&](httplib::Client& client, const testsupport::Logged& r) {
        auto answer = client.Get(r.target, resend_headers(r));
        if (!answer || answer->status != 200) failed = true;
        return answer ? answer->body : std::string();
    };
    std::deque<std::size_t> ready;
    std::vector<std::pair<std::string, std::size_t>> waiting;  // first e-mail id, request
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (ends(requests[i], "works")) {
            httplib::Client client("127.0.0.1", port);
            send(client, requests[i]);
        } else if (auto in = requests[i].param("id.in"); in && ends(requests[i], "email_messages")) {
            waiting.emplace_back(in->substr(0, in->find(',')), i);
        } else {
            ready.push_back(i);
        }
    }
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            std::unique_lock lock(mu);
            for (;;) {
                cv.wait(lock, [&] { return !ready.empty() || running == 0; });
                if (ready.empty()) return;  // nothing ready and nothing under way
                const auto at = ready.front();
                ready.pop_front();
                ++running;
                lock.unlock();
                auto body = send(client, requests[at]);
                lock.lock();
                --running;
                if (ends(requests[at], "work_emails"))
                    std::erase_if(waiting, [&](const auto& w) {
                        if (body.find(w.first) == std::string::npos) return false;
                        ready.push_back(w.second);
                        return true;
                    });
                cv.notify_all();
            }
        });
    for (auto& t : threads) t.join();
    if (failed) state.SkipWithError("the order-bound client's request failed");
    else if (!waiting.empty()) state.SkipWithError("an e-mail read no link read released");
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The default list over range(0) open works, the stand-in answering after
// range(1) ms, side by side with the bare client, rounds interleaved.
void BM_WorksListBesideBareClient(benchmark::State& state) {
    auto& w = world(static_cast<int>(state.range(0)));
    w.slow_tables(delay_of(state));
    auto& gw = w.signed_in.gw;
    std::vector<double> page, bare, bound;
    double requests = 0;
    const std::string url = "quillhub://localhost/api/works";
    for (auto _ : state) {
        gw.clear_log();
        auto started = std::chrono::steady_clock::now();
        w.get(state, url, requests);
        page.push_back(ms(std::chrono::steady_clock::now() - started));
        std::vector<testsupport::Logged> sent;
        for (auto& l : gw.log())
            if (l.method == "GET" && l.path.starts_with(gw.table_path(""))) sent.push_back(std::move(l));
        started = std::chrono::steady_clock::now();
        bare_client(state, gw.port(), sent);
        bare.push_back(ms(std::chrono::steady_clock::now() - started));
        started = std::chrono::steady_clock::now();
        order_bound_client(state, gw.port(), sent);
        bound.push_back(ms(std::chrono::steady_clock::now() - started));
    }
    w.slow_tables(std::chrono::milliseconds(50));
    state.counters["server_requests"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
    state.counters["page_in_trips"] = bench::median(page) / static_cast<double>(state.range(1));
    bench::min_med_max(state, "page_ms", page);
    bench::min_med_max(state, "bare_ms", bare);
    bench::min_med_max(state, "order_bound_ms", bound);
    state.counters["ratio_of_medians"] = bench::median(page) / bench::median(bare);
    state.counters["order_bound_ratio"] = bench::median(bound) / bench::median(bare);
    bench::load_counter(state);
}
BENCHMARK(BM_WorksListBesideBareClient)
    ->Args({100, 20})
    ->Args({1000, 20})
    ->Args({1000, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

void run(benchmark::State& state, const std::string& url) {
    auto& w = world();
    w.slow_tables(std::chrono::milliseconds(50));
    double requests = 0;
    for (auto _ : state) w.get(state, url, requests);
    state.counters["server_requests"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
}

void BM_WorksDefaultList(benchmark::State& state) { run(state, "quillhub://localhost/api/works"); }
BENCHMARK(BM_WorksDefaultList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_WorkDetail(benchmark::State& state) { run(state, "quillhub://localhost/api/works/" + id_of(1, 0)); }
BENCHMARK(BM_WorkDetail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
