// The update loop against the stand-in's update host over HTTPS, with a key
// made at test time: the state's transitions and events, downloads with
// progress, refused packages and addresses, the minimum version, focus,
// and installing on request and at exit.
#include "diagnostics/updater.hpp"

#include "desktop/lib.hpp"
#include "desktop/platform/headless/shell.hpp"
#include "desktop/update_wiring.hpp"
#include "diagnostics/update_install.hpp"
#include "support/gateway.hpp"
#include "support/gateway_updates.hpp"
#include "support/logs.hpp"
#include "support/loopback_names.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/update_packages.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

using namespace tidepost;
namespace fs = std::filesystem;
namespace up = tidepost::diagnostics::updater;
using nlohmann::json;

namespace {


// Gives each test its own install folder with 0.1.9 as the running version, an HTTPS update host
// and a fresh signing key. Most tests put a manifest on the host, call check on their own thread
// and then read the recorded events and the snapshot. googletest builds a new fixture object per
// test, but the shared updater is reached through free functions and has to be cleared by hand.
class Updater : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once before the first test of the suite, not before each one.
        desktop::lib::build_context();
        testsupport::TestCa::shared();
        testsupport::point_at_loopback("localhost");
    }

    void SetUp() override {
        // Drops whatever an earlier test left as the shared updater before this one makes its own.
        up::set_shared(nullptr);
        // Two installed versions: 0.1.9 is the one setup() calls running, and 0.1.0 is an older
        // neighbour.
        for (auto v : {"0.1.0", "0.1.9"})
            testsupport::write_file(root / "versions" / v / "tidepost", testsupport::program_script(v, v));
        // The link target is relative, which is why the tests compare it with "versions/0.1.9" and
        // not with a full path.
        fs::create_directory_symlink("versions/0.1.9", root / "current");
        // Events may come from the loop's thread as well as the test's, hence the lock. The time
        // is pushed together with the event so that both lists share their indexes, and the notify
        // wakes wait_state.
        sub = shell->subscribe([this](const std::string& event, const std::string& payload) {
            if (event != "tidepost:update-status") return;
            std::lock_guard lock(mu);
            events.push_back(json::parse(payload));
            times.push_back(std::chrono::steady_clock::now());
            cv.notify_all();
        });
    }

    void TearDown() override {
        // The loop is stopped before the shared updater is let go. The subscription ends last, but
        // still before the members are destroyed, because its callback captures this fixture.
        if (auto s = up::shared()) s->stop();
        up::set_shared(nullptr);
        shell->unsubscribe(sub);
    }

    // The set-up start-up would make, pointed at the stand-in and this root.
    up::Setup setup() {
        // Starts from the program's own wiring and overrides only what ties it to the test: the
        // version, key, feed, paths, waits and restart.
        auto s = desktop::update_wiring::setup(shell, data.path());
        s.version = "0.1.9";
        s.pubkey = key.public_base64();
        // The placeholders are filled in by the updater: target linux and arch x86_64 give
        // /stable/linux-x86_64.json, the path that TransitionScript expects.
        s.feed = host.base() + "/stable/{{target}}-{{arch}}.json";
        s.exe = root / "versions/0.1.9/tidepost";
        s.args = {"tidepost", "--autostart", "--headless"};
        // Long enough that a started loop makes no check of its own during a test, so a check
        // there comes from a raised wake.
        s.first_wait = std::chrono::hours(1);
        s.start_loop = false;  // the tests run the checks, but one
        // Records the restart instead of doing it, so the test process lives on and the path and
        // arguments can be compared.
        s.restart = [this](const fs::path& exe, const std::vector<std::string>& args) {
            std::lock_guard lock(mu);
            restarted.emplace_back(exe, args);
        };
        return s;
    }
    std::shared_ptr<up::Shared> start(up::Setup s) {
        // The updater is not returned by spawn but published as the shared one, so it is fetched
        // from there.
        up::spawn(shell, std::move(s));
        return up::shared();
    }

    // A signed package of `version` on the host; its manifest entry.
    json offer(const std::string& version, std::optional<testsupport::Pace> pace = std::nullopt,
               const std::string& comment_version = "") {
        // The second argument ends up in the packaged program's script, which lets a test tell
        // whose program was installed.
        auto bytes = testsupport::program_package(version, "v" + version);
        // A comment_version other than version gives a package that downloads well but fails the
        // signature check: offer("0.3.0", std::nullopt, "0.4.0") is listed as 0.3.0 and signed for
        // 0.4.0.
        auto sig = key.sign(bytes, testsupport::SigningKey::comment(comment_version.empty() ? version : comment_version));
        auto url = host.package("tidepost-" + version + ".tar.gz", bytes, pace);
        // The platform key ends in -tar here. Other tests use linux-x86_64 without it, or put url
        // and signature at the top level, so all three manifest shapes get used.
        return {{"version", version}, {"notes", "说明 " + version}, {"platforms", {{"linux-x86_64-tar", {{"url", url}, {"signature", sig}}}}}};
    }

    // Hands over the events since the last call and starts afresh. A moved-from vector has no
    // promised content, hence the clear, and times is emptied with it so that the indexes keep
    // matching.
    std::vector<json> take_events() {
        std::lock_guard lock(mu);
        auto out = std::move(events);
        events.clear();
        times.clear();
        return out;
    }
    // Keeps the order of arrival, so a comparison checks the order of the transitions as well as
    // their number.
    std::vector<std::string> states(const std::vector<json>& evs) {
        std::vector<std::string> out;
        for (auto& e : evs) out.push_back(e["state"]);
        return out;
    }
    // Waits until an event with `state` arrived (at most 20 s).
    bool wait_state(const std::string& state) {
        std::unique_lock lock(mu);
        // The predicate looks through everything recorded since the last take_events, so a state
        // that arrived before the call counts too. A timeout gives false.
        return cv.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::any_of(events.begin(), events.end(), [&](const json& e) { return e["state"] == state; });
        });
    }
    // Counts the feed's path alone; package downloads lie under another path and do not disturb
    // the number.
    std::size_t feed_requests() {
        std::size_t n = 0;
        for (auto& r : gw.log())
            if (r.path.starts_with("/updates/stable/")) ++n;
        return n;
    }

    testsupport::TempDir home{"updater-test"};
    // Built from home, so home has to be declared before it.
    fs::path root = home / "install";
    testsupport::TempDir data{"updater-data"};
    // Declared before the mutex and the lists, so it is destroyed after them; TearDown must
    // therefore unsubscribe while they still exist.
    std::shared_ptr<desktop::platform::headless::Shell> shell =
        std::make_shared<desktop::platform::headless::Shell>(std::vector<std::string>{"tidepost"});
    testsupport::Gateway gw{testsupport::Gateway::Options{.tls_host = "localhost"}};
    // Takes the gateway by name, so gw has to be constructed first.
    testsupport::UpdateHost host{gw};
    testsupport::SigningKey key;
    int sub = 0;
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu and parallel to times: times[i] is when events[i] arrived.
    std::vector<json> events;
    std::vector<std::chrono::steady_clock::time_point> times;
    // Filled by the restart set in setup(); an empty list means that no restart was asked for.
    std::vector<std::pair<fs::path, std::vector<std::string>>> restarted;
};

}  // namespace

// Each case spoils one part of a working setup. The updater must still exist and answer with its
// state, log the reason, ignore wakes and send no request.
TEST_F(Updater, NotConfiguredSaysWhyAndNeverChecks) {
    struct Case {
        const char* what;
        std::function<void(up::Setup&)> change;
        const char* logged;
    } cases[] = {
        {"no feed address", [](up::Setup& s) { s.feed.reset(); }, "没配下载目录（TIDEPOST_UPDATE_URL）或升级公钥"},
        {"no key", [](up::Setup& s) { s.pubkey = "  "; }, "没配下载目录（TIDEPOST_UPDATE_URL）或升级公钥"},
        {"a build tree", [this](up::Setup& s) { s.exe = home / "build/tidepost"; testsupport::write_file(s.exe, "x"); },
         "不在可升级的安装目录里"},
    };
    for (auto& c : cases) {
        up::set_shared(nullptr);
        testsupport::LogSince log;
        auto s = setup();
        // With no first wait and a running loop, a configured updater would check at once. The
        // zero requests below therefore come from the missing configuration and not from a long
        // wait.
        s.first_wait = std::chrono::milliseconds(0);
        s.start_loop = true;
        c.change(s);
        auto st = start(std::move(s));
        // Even unconfigured there is a shared updater, which the page can ask for its status.
        ASSERT_TRUE(st) << c.what;
        auto status = up::to_json(st->snapshot());
        EXPECT_EQ(status["configured"], false) << c.what;
        EXPECT_EQ(status["state"], "idle") << c.what;
        EXPECT_EQ(status["current"], "0.1.9") << c.what;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.what << ": " << log.text();
        // A wake asks the loop for a check; the pause gives a wrongly started one time to reach
        // the host before the requests are counted.
        st->wake.raise();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(feed_requests(), 0u) << c.what;
        // Nothing was downloaded, so installing is refused with the same message as on a
        // configured updater without a package.
        auto r = up::update_install();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "新版本还没下载好");
    }
    // The events were not taken inside the loop, so this covers all the cases together.
    EXPECT_TRUE(take_events().empty());
}

TEST_F(Updater, TransitionScript) {
    // (progress events are another test's: on a busy machine a download
    // here may take long enough to send one)
    auto cfg = setup();
    // With an hour between progress events the lists below hold transitions only, and
    // "downloading" appears once per download.
    cfg.progress_every = std::chrono::hours(1);
    auto s = start(std::move(cfg));
    ASSERT_TRUE(s->snapshot().configured);

    // 204: no update
    host.feed_answer(testsupport::Answer::empty(204));
    // The check runs to its end on this thread, so its events can be taken right after it.
    up::check(*s);
    auto evs = take_events();
    EXPECT_EQ(states(evs), (std::vector<std::string>{"checking", "idle"}));
    EXPECT_TRUE(evs.back()["error"].is_null());
    // A 204 leads to no download, so the last logged request is the one to the feed.
    auto asked = gw.log().back();
    EXPECT_EQ(asked.path, "/updates/stable/linux-x86_64.json");
    EXPECT_EQ(asked.header("X-Tidepost-Version").value_or(""), "0.1.9");
    EXPECT_EQ(asked.header("Accept").value_or(""), "application/json");

    // the feed fails
    host.feed_answer(testsupport::Answer::text("down", 500));
    up::check(*s);
    evs = take_events();
    EXPECT_EQ(states(evs), (std::vector<std::string>{"checking", "error"}));
    EXPECT_EQ(evs.back()["error"], "升级清单请求失败：HTTP 500");

    // a lower and the same version: nothing newer
    for (auto v : {"0.1.0", "0.1.9"}) {
        // The running version is 0.1.9, so 0.1.0 is below it and 0.1.9 is equal; neither may start
        // a download.
        host.manifest(offer(v));
        up::check(*s);
        EXPECT_EQ(states(take_events()), (std::vector<std::string>{"checking", "idle"})) << v;
    }

    // newer: downloading, then ready with the notes and the size
    host.manifest(offer("0.2.0"));
    up::check(*s);
    evs = take_events();
    EXPECT_EQ(states(evs), (std::vector<std::string>{"checking", "downloading", "ready"}));
    // The version is already known when the download starts, before the package has been verified.
    EXPECT_EQ(evs[1]["version"], "0.2.0");
    EXPECT_EQ(evs.back()["version"], "0.2.0");
    EXPECT_EQ(evs.back()["notes"], "说明 0.2.0");
    EXPECT_GT(evs.back()["downloaded"].get<std::uint64_t>(), 0u);
    // This time the feed was followed by a download, so the last request is the package's.
    auto download = gw.log().back();
    EXPECT_EQ(download.header("Accept").value_or(""), "application/octet-stream");

    // the same version again, or a failing feed, while ready: no event at all
    up::check(*s);
    host.feed_answer(testsupport::Answer::text("down", 500));
    up::check(*s);
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(s->snapshot().state, "ready");

    // a newer one that fails keeps the ready one
    auto bad = offer("0.3.0", std::nullopt, "0.4.0");
    host.manifest(bad);
    // With 0.2.0 ready, the updater leaves out "checking" and shows the new download at once. When
    // 0.3.0 is refused it returns to "ready" for 0.2.0 and carries no error, so the user can still
    // install what was there.
    up::check(*s);
    evs = take_events();
    EXPECT_EQ(states(evs), (std::vector<std::string>{"downloading", "ready"}));
    EXPECT_EQ(evs[0]["version"], "0.3.0");
    EXPECT_EQ(evs[1]["version"], "0.2.0");
    EXPECT_TRUE(evs[1]["error"].is_null());

    // a newer one that succeeds replaces it, and only its package file stays
    host.manifest(offer("0.3.0"));
    up::check(*s);
    evs = take_events();
    EXPECT_EQ(states(evs), (std::vector<std::string>{"downloading", "ready"}));
    EXPECT_EQ(evs.back()["version"], "0.3.0");
    int downloads = 0;
    // Downloaded packages lie directly in the install folder under this prefix. The files of 0.2.0
    // and of the refused 0.3.0 must be gone, which leaves one.
    for (auto& e : fs::directory_iterator(root))
        if (e.path().filename().string().starts_with(diagnostics::update_install::kWorkPrefix)) ++downloads;
    EXPECT_EQ(downloads, 1);

    // "later" stays once set
    up::update_later();
    EXPECT_EQ(take_events().back()["later"], true);
    host.manifest(offer("0.3.1"));
    up::check(*s);
    // The choice outlives a replacement: 0.3.1 takes the place of 0.3.0 and "later" is still set.
    EXPECT_EQ(take_events().back()["later"], true);
}

// Every row offers 0.2.0 over a running 0.1.9, so the version check lets it through and the
// refusal comes from the signature, the transfer, the address or the manifest.
TEST_F(Updater, RefusedDownloadsEndInErrorAndLeaveNothing) {
    testsupport::SigningKey other;
    auto bytes = testsupport::program_package("0.2.0");
    auto good_sig = key.sign(bytes, testsupport::SigningKey::comment("0.2.0"));
    auto entry = [&](const std::string& url, const std::string& sig) {
        return json{{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", sig}}}}}};
    };
    // The scheme is all that makes this address wrong: host and port are those of the working
    // gateway.
    auto plain_origin = "http://localhost:" + std::to_string(gw.port());
    struct Case {
        const char* what;
        json manifest;
        // Compared as a prefix, so details after it may vary.
        const char* error_start;
    } cases[] = {
        {"another key", entry(host.package("a.tar.gz", bytes), other.sign(bytes, testsupport::SigningKey::comment("0.2.0"))),
         "升级包签名检查没通过：升级包不是用这个程序认可的密钥签的"},
        {"bad Base64", entry(host.package("b.tar.gz", bytes), "%%%"), "升级包签名检查没通过：升级包签名不是有效的 Base64"},
        {"signed for another version", entry(host.package("c.tar.gz", bytes), key.sign(bytes, testsupport::SigningKey::comment("0.1.5"))),
         "升级包签名检查没通过：升级包签名写的版本是 0.1.5"},
        {"a cut download", entry(host.package("d.tar.gz", bytes, testsupport::Pace{.piece = 1000, .cut_after = bytes.size() / 2}), good_sig),
         ""},
        {"a package that is not there", entry(host.base() + "/packages/missing.tar.gz", good_sig), "下载升级包失败：HTTP 404"},
        {"an http address", entry(plain_origin + "/updates/packages/a.tar.gz", good_sig), "升级包地址要是 https 地址"},
        {"a private address", entry("https://127.0.0.1:" + std::to_string(gw.port()) + "/updates/packages/e.tar.gz", good_sig), ""},
        {"a manifest without signature", json{{"version", "0.2.0"}, {"url", host.package("f.tar.gz", bytes)}},
         "升级清单里没有这个平台的签名"},
    };
    // The package behind the private address does exist, so that row cannot end in a mere 404, and
    // a request for it would show in the log.
    host.package("e.tar.gz", bytes);
    auto s = start(setup());
    // Taken after the start and before the first check. Each refusal must bring the folder back to
    // exactly this, with no partial download left behind.
    const auto before = testsupport::folder_tree(root);
    for (auto& c : cases) {
        host.manifest(c.manifest);
        // Cleared per case, so the log holds this check's requests alone.
        gw.clear_log();
        up::check(*s);
        auto st = s->snapshot();
        EXPECT_EQ(st.state, "error") << c.what;
        // The error is dereferenced below, so a missing one has to end the test here.
        ASSERT_TRUE(st.error) << c.what;
        EXPECT_TRUE(st.error->starts_with(c.error_start)) << c.what << ": " << *st.error;
        EXPECT_EQ(testsupport::folder_tree(root), before) << c.what;
        if (std::string(c.what) == "a private address") {
            // An error alone would not prove much, as a connection could have been made first; the
            // empty log shows that no request reached the gateway.
            EXPECT_TRUE(gw.log_for("/updates/packages/e.tar.gz").empty()) << "connected to a private address";
        }
    }
    // an announced length over the limit is refused before reading
    auto small = setup();
    // The limit is part of the setup, so a new updater is needed for it. The package and its
    // signature are good, which leaves the size as the reason for refusal.
    small.max_package = 100;
    up::set_shared(nullptr);
    s = start(std::move(small));
    host.manifest(entry(host.package("g.tar.gz", bytes), good_sig));
    up::check(*s);
    ASSERT_TRUE(s->snapshot().error);
    EXPECT_TRUE(s->snapshot().error->starts_with("升级包太大")) << *s->snapshot().error;
    EXPECT_EQ(testsupport::folder_tree(root), before);
}

TEST_F(Updater, ProgressComesAtMostEveryHalfSecond) {
    // a download quicker than the interval sends no progress (an hour here,
    // as a busy machine may take over half a second for any download)
    auto quick = setup();
    quick.progress_every = std::chrono::hours(1);
    auto s = start(std::move(quick));
    host.manifest(offer("0.2.0"));
    up::check(*s);
    auto evs = take_events();
    EXPECT_EQ(states(evs), (std::vector<std::string>{"checking", "downloading", "ready"})) << "a quick download sends no progress";
    // Goes back to the normal interval, since setup() leaves progress_every as the wiring set it.
    up::set_shared(nullptr);
    s = start(setup());

    // a slow one: progress, never closer than 500 ms, with the announced total
    // random bytes, which the archive's compression cannot shrink
    std::string noise(200000, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(noise.data()), static_cast<int>(noise.size()));
    // The entry made by offer is replaced as a whole, since the larger package has other bytes and
    // needs its own signature.
    auto slow = offer("0.3.0");
    auto bytes = testsupport::program_package("0.3.0", "slow", noise);
    slow["platforms"]["linux-x86_64-tar"] = {
        {"url", host.package("slow.tar.gz", bytes, testsupport::Pace{.piece = 4096, .every = std::chrono::milliseconds(40)})},
        {"signature", key.sign(bytes, testsupport::SigningKey::comment("0.3.0"))}};
    host.manifest(slow);
    up::check(*s);
    // Reads the lists in place, because take_events would throw away the times needed below.
    std::lock_guard lock(mu);
    std::vector<std::chrono::steady_clock::time_point> progress;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The event that opens a download reports 0 bytes; those with more are progress.
        if (events[i]["state"] == "downloading" && events[i]["downloaded"].get<std::uint64_t>() > 0) {
            progress.push_back(times[i]);
            EXPECT_EQ(events[i]["total"], bytes.size());
        }
    }
    EXPECT_GE(progress.size(), 1u);
    // The times are taken on arrival, not on sending, so 10 ms of slack are allowed on the 500.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i] - progress[i - 1], std::chrono::milliseconds(490));
    EXPECT_EQ(events.back()["state"], "ready");
    EXPECT_EQ(events.back()["downloaded"], bytes.size());
}

// Wakes raised while a check runs must not start a second one beside it, nor be lost: together
// they lead to one more check afterwards.
TEST_F(Updater, ChecksAskedForDuringADownloadGiveOneMoreCheck) {
    auto cfg = setup();
    // The first wait of an hour stays in force, so the wake below is what starts the first check.
    cfg.start_loop = true;
    auto s = start(std::move(cfg));
    // At least 100000 bytes in pieces of 8192 every 60 ms take about 0.7 s, well beyond the 60 ms
    // in which the three wakes are raised.
    std::string noise(100000, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(noise.data()), static_cast<int>(noise.size()));
    auto bytes = testsupport::program_package("0.2.0", "slow", noise);
    auto m = offer("0.2.0");
    // Both the address and the signature are exchanged, as they have to belong to the same bytes.
    m["platforms"]["linux-x86_64-tar"]["url"] =
        host.package("slow.tar.gz", bytes, testsupport::Pace{.piece = 8192, .every = std::chrono::milliseconds(60)});
    m["platforms"]["linux-x86_64-tar"]["signature"] = key.sign(bytes, testsupport::SigningKey::comment("0.2.0"));
    host.manifest(m);
    s->wake.raise();  // "update_check" before the first wait ends
    // Makes sure the first check is past the feed and busy with the package before more wakes
    // come.
    ASSERT_TRUE(wait_state("downloading"));
    for (int i = 0; i < 3; ++i) {
        s->wake.raise();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On a busy machine the download may already be over and the second check under way, so the
    // count is tested only while the state still says downloading.
    if (s->snapshot().state == "downloading") {
        EXPECT_EQ(feed_requests(), 1u) << "a wake started a check while one ran";
    }
    ASSERT_TRUE(wait_state("ready"));
    // Waits up to 4 s for the follow-up check, then 300 ms more so that a wrongly started third
    // one would show.
    for (int i = 0; i < 200 && feed_requests() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One request for the first wake and one for the three raised during the download.
    EXPECT_EQ(feed_requests(), 2u);
}

TEST_F(Updater, MinimumVersion) {
    // The order of the steps matters, since an event is expected when the stored minimum changes.
    // "latest" is no version and clears v1.0.0, which is a change; the missing value after it
    // changes nothing. With 0.1.9 running, a minimum of 0.1.9 is met and does not make the update
    // required.
    struct Step {
        std::optional<std::string> min;
        std::optional<std::string> min_version;
        bool required;
        bool event;
        bool wakes;
    } steps[] = {
        {"v1.0.0", "v1.0.0", true, true, true},
        {" v1.0.0 ", "v1.0.0", true, false, true},  // the same again: no event, but the loop is woken again
        {"latest", std::nullopt, false, true, false},
        {std::nullopt, std::nullopt, false, false, false},
        {"0.1.9", "0.1.9", false, true, false},
        {"0.1.8", "0.1.8", false, true, false},
        {"", std::nullopt, false, true, false},
    };
    auto s = start(setup());
    for (auto& step : steps) {
        // Throws away the events of the step before, so the count below belongs to this one.
        take_events();
        // A successful wait uses up the wake, so this empties the signal before the step that is
        // tested.
        while (s->wake.wait_for(std::chrono::milliseconds(0))) {
        }
        up::set_min_version(step.min);
        auto st = s->snapshot();
        auto label = step.min.value_or("(none)");
        EXPECT_EQ(st.min_version, step.min_version) << label;
        EXPECT_EQ(st.required, step.required) << label;
        EXPECT_EQ(take_events().size(), step.event ? 1u : 0u) << label;
        // A wait of zero only polls: it tells whether set_min_version raised the wake.
        EXPECT_EQ(s->wake.wait_for(std::chrono::milliseconds(0)), step.wakes) << label;
    }
    // a pre-release is below its release
    up::set_shared(nullptr);
    auto beta = setup();
    // By version order 1.0.0-beta comes before 1.0.0, so a minimum of 1.0.0 is not met.
    beta.version = "1.0.0-beta";
    s = start(std::move(beta));
    up::set_min_version("1.0.0");
    EXPECT_TRUE(s->snapshot().required);
    // with an update ready the loop is not woken
    host.manifest(offer("1.0.0"));
    up::check(*s);
    while (s->wake.wait_for(std::chrono::milliseconds(0))) {
    }
    // The update is still required, yet with 1.0.0 already downloaded a new minimum leaves the
    // loop alone.
    up::set_min_version("1.0.1");
    EXPECT_TRUE(s->snapshot().required);
    EXPECT_FALSE(s->wake.wait_for(std::chrono::milliseconds(0)));
}

TEST_F(Updater, FocusWakesOnlyAnHourAfterTheLastCheck) {
    // Short enough to wait out in a test, long enough for the calls before it to finish within the
    // period.
    const auto period = std::chrono::milliseconds(2000);
    auto cfg = setup();
    cfg.period = period;
    auto s = start(std::move(cfg));
    // There is no last check to measure from yet, and gaining focus must not take the place of the
    // first wait.
    up::window_focused(true);
    EXPECT_FALSE(s->wake.wait_for(std::chrono::milliseconds(0))) << "before any check";
    host.feed_answer(testsupport::Answer::empty(204));
    up::check(*s);
    up::window_focused(true);
    // measured after the call: when this is under the period, so was the call's
    if (std::chrono::steady_clock::now() - *s->last_check() < period) {
        EXPECT_FALSE(s->wake.wait_for(std::chrono::milliseconds(0))) << "within the period of the last check";
    }
    // Counted from the recorded check and not from now, with 50 ms beyond the period so that the
    // limit has surely passed.
    std::this_thread::sleep_until(*s->last_check() + period + std::chrono::milliseconds(50));
    // Removes a wake that a slow run may have raised above, so the next results come from the
    // calls below.
    while (s->wake.wait_for(std::chrono::milliseconds(0))) {
    }
    // The period is over, so only the lost focus can be the reason for no wake.
    up::window_focused(false);
    EXPECT_FALSE(s->wake.wait_for(std::chrono::milliseconds(0))) << "losing focus";
    up::window_focused(true);
    EXPECT_TRUE(s->wake.wait_for(std::chrono::milliseconds(0)));
}

TEST_F(Updater, InstallWaitsForDeliveriesThenRestartsIntoTheNewVersion) {
    auto s = start(setup());
    host.manifest(offer("0.2.0"));
    up::check(*s);
    ASSERT_EQ(s->snapshot().state, "ready");
    {
        // Counts as a delivery under way for as long as the object lives; the end of the block
        // finishes it and lets the next install through.
        auto delivery = up::begin_delivery();
        ASSERT_TRUE(delivery);
        auto r = up::update_install();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "正在发送邮件，发完再重启");
        // The refusal came before anything was switched.
        EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.9");
    }
    ASSERT_TRUE(up::update_install());
    // the restart through `current` runs the new version on trial
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.9");
    EXPECT_EQ(testsupport::read_file(root / "versions/0.2.0/tidepost"), testsupport::program_script("0.2.0", "v0.2.0"));
    // The switch is recorded as a trial and not made in the link: 0.2.0 is unpacked beside 0.1.9,
    // while current still points to the old one.
    auto trial = diagnostics::update_install::trial(root);
    ASSERT_TRUE(trial);
    EXPECT_EQ(trial->to, "0.2.0");
    ASSERT_EQ(restarted.size(), 1u);
    // The updater reports the resolved path, and the temporary folder may itself lie behind a
    // link, so the root is resolved before comparing.
    EXPECT_EQ(restarted[0].first, fs::canonical(root) / "current/tidepost");
    // "--autostart" is dropped, as the user asked for this start; the other arguments are kept.
    EXPECT_EQ(restarted[0].second, (std::vector<std::string>{"tidepost", "--headless"}));
    // The downloaded package is used up by the install and must not stay in the folder.
    for (auto& e : fs::directory_iterator(root))
        EXPECT_FALSE(e.path().filename().string().starts_with(diagnostics::update_install::kWorkPrefix)) << e.path();
    // Deliveries are reached through a free function and outlive this fixture, so they are opened
    // again for the tests that follow.
    up::deliveries().open();
}

// A package that fails to install is dropped: the page sees why, the same
// version is not fetched again, and the exit does not try it again.
TEST_F(Updater, AFailedInstallDropsThePackageAndItsVersion) {
    // a signed package whose program reports another version: refused before the switch
    auto bytes = testsupport::program_package("0.2.0");
    // Swaps the program entry for a script that reports 0.1.9. The archive is signed afterwards,
    // so the signature is good and the refusal comes from asking the unpacked program for its
    // version.
    bytes = testsupport::tar_gz([] {
        auto entries = testsupport::program_entries("0.2.0");
        entries[2].data = testsupport::program_script("0.1.9", "old");
        return entries;
    }());
    // Here url and signature stand at the top level, without a platforms table.
    json m{{"version", "0.2.0"},
           {"url", host.package("wrong.tar.gz", bytes)},
           {"signature", key.sign(bytes, testsupport::SigningKey::comment("0.2.0"))}};
    auto s = start(setup());
    host.manifest(m);
    up::check(*s);
    // The wrong program is not noticed at download time; the package counts as ready until it is
    // installed.
    ASSERT_EQ(s->snapshot().state, "ready");
    // Compared after the failure, to show that the unpacked 0.2.0 was taken away again.
    const auto before = testsupport::folder_tree(root / "versions");
    take_events();
    auto r = up::update_install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "安装失败：新版本的程序报的版本是“tidepost 0.1.9”，不是 0.2.0");
    auto evs = take_events();
    // One event goes straight from "ready" to "error", with the text the caller also got.
    ASSERT_EQ(states(evs), std::vector<std::string>{"error"});
    EXPECT_EQ(evs[0]["error"], r.error()) << "the page sees why";
    EXPECT_EQ(testsupport::folder_tree(root / "versions"), before);
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.9");
    EXPECT_TRUE(restarted.empty());
    for (auto& e : fs::directory_iterator(root))
        EXPECT_FALSE(e.path().filename().string().starts_with(diagnostics::update_install::kWorkPrefix)) << "the package is gone";

    // offered again, it is not fetched again; the reason stays in sight
    gw.clear_log();
    up::check(*s);
    // The feed may be asked again, but the package it offers is not.
    EXPECT_TRUE(gw.log_for("/updates/packages/wrong.tar.gz").empty());
    EXPECT_EQ(s->snapshot().state, "error");
    EXPECT_EQ(s->snapshot().error, r.error());
    EXPECT_EQ(up::update_install().error(), "新版本还没下载好");
    // and the exit has nothing to try
    testsupport::LogSince quiet;
    // The log is captured from just before this call, so the absence of an update line speaks for
    // the exit alone.
    up::install_on_exit();
    EXPECT_EQ(quiet.text().find("[UPDATE]"), std::string::npos) << quiet.text();

    // a newer version is fetched as usual
    host.manifest(offer("0.3.0"));
    // Just the failed version is barred: 0.3.0 is another one and ends the error state.
    up::check(*s);
    EXPECT_EQ(s->snapshot().state, "ready");
}

// The package is verified again right before it is unpacked: one changed on
// disk after it was found good is refused, and nothing is switched.
TEST_F(Updater, APackageChangedOnDiskAfterReadyIsRefused) {
    auto s = start(setup());
    host.manifest(offer("0.2.0"));
    up::check(*s);
    ASSERT_EQ(s->snapshot().state, "ready");
    fs::path held;
    // Finds the package by its prefix, as its full name is not known here.
    for (auto& e : fs::directory_iterator(root))
        if (e.path().filename().string().starts_with(diagnostics::update_install::kWorkPrefix)) held = e.path();
    ASSERT_FALSE(held.empty());
    // The replacement is a well-formed package of the same version, so nothing but its bytes and
    // the signature disagree.
    testsupport::write_file(held, testsupport::program_package("0.2.0", "swapped"));
    auto r = up::update_install();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("安装失败：")) << r.error();
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.9");
    // Refused before unpacking, so no folder for the new version appears.
    EXPECT_FALSE(fs::exists(root / "versions/0.2.0"));
    EXPECT_TRUE(restarted.empty());
}

// The manifest is read up to 1 MiB: a longer one is refused, whether its
// length is announced or not, and nothing more of it is read.
TEST_F(Updater, AManifestOverOneMebibyteIsRefused) {
    // announced: a valid manifest padded past the bound
    auto big = offer("0.2.0");
    // The notes alone are 1048586 bytes, 10 over the bound of 1048576, so the manifest is too long
    // though its JSON is valid.
    big["notes"] = std::string((1u << 20) + 10, 'n');
    host.manifest(big);
    auto s = start(setup());
    up::check(*s);
    EXPECT_EQ(s->snapshot().state, "error");
    EXPECT_EQ(s->snapshot().error.value_or(""), "升级清单超过 1048576 字节");
    // The update it describes was not followed up, although its package is on the host.
    EXPECT_TRUE(gw.log_for("/updates/packages/tidepost-0.2.0.tar.gz").empty());

    // announced, nothing of the body is read; not announced, the body is
    // cut off at the bound
    for (std::optional<std::uint64_t> announced : {std::optional<std::uint64_t>(4u << 20), std::optional<std::uint64_t>()}) {
        up::set_shared(nullptr);
        auto cfg = setup();
        // Counts the bytes whose piece the updater accepted; a refused piece is not added.
        std::size_t taken = 0;
        // Takes the place of the network: it hands over the head first and the body in pieces, and
        // stops as soon as either callback returns false.
        cfg.get_feed = [&](const std::string&, const up::Headers&, const std::function<bool(const up::FetchHead&)>& head,
                           const std::function<bool(std::string_view)>& body) -> up::Outcome {
            if (!head(up::FetchHead{.status = 200, .length = announced})) return {};
            // Sixteen pieces of 65536 bytes make exactly 1048576, so the seventeenth has to be
            // refused; all 64 would be 4 MiB.
            const std::string piece(64 * 1024, ' ');
            for (int i = 0; i < 64; ++i) {
                if (!body(piece)) return {};
                taken += piece.size();
            }
            return {};
        };
        s = start(std::move(cfg));
        up::check(*s);
        EXPECT_EQ(s->snapshot().error.value_or(""), "升级清单超过 1048576 字节") << announced.has_value();
        if (announced) {
            EXPECT_EQ(taken, 0u) << "read a body announced too long";
        } else {
            // Reading exactly up to the bound is allowed, hence less or equal.
            EXPECT_LE(taken, 1u << 20) << "read on past the bound";
        }
    }
}

// Installed at exit, the new version waits for the next start, which runs
// it on trial; nothing restarts now.
TEST_F(Updater, InstallAtExitRecordsTheTrialWithoutRestart) {
    auto s = start(setup());
    host.manifest(offer("0.2.0"));
    up::check(*s);
    testsupport::LogSince log;
    up::install_on_exit();
    EXPECT_NE(log.text().find("[UPDATE] 退出时装上了新版本 0.2.0"), std::string::npos) << log.text();
    // The link keeps pointing to the old version, so the trial record is what leads the next start
    // to 0.2.0.
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.1.9");
    auto trial = diagnostics::update_install::trial(root);
    ASSERT_TRUE(trial);
    EXPECT_EQ(trial->from, "0.1.9");
    EXPECT_EQ(trial->to, "0.2.0");
    // Still pending, because the new version has not been run.
    EXPECT_EQ(trial->phase, diagnostics::update_install::Trial::Phase::pending);
    EXPECT_TRUE(restarted.empty());
}
