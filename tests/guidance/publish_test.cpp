// The draft operations and the publish sequence against the stand-in, and
// the item actions of the guidance page through each state of an item:
// publication with the new draft, refusals with their rollback, conflicts
// of two managers, and what a member may not do.
#include "guidance/page_world.hpp"
#include "guidance/versions/pending.hpp"
#include "guidance/versions/versions.hpp"

#include <thread>

namespace tidepost::guidance {
namespace {

using namespace testing;
using nlohmann::json;

// Tests the publish sequence at two levels: directly through versions::swap_published, where
// contents and flags can be chosen freely, and through the item actions that lead to it. Many
// tests stop the sequence at a chosen request and change the draft meanwhile.
class Publish : public ::testing::Test {
protected:
    PageWorld world;
    testsupport::Gateway& gw = world.gw;

    account::remote::Remote remote() { return world.remote(); }
    std::string versions_path() const { return gw.table_path("ai_guidance_versions"); }
    // The server's publish function. Faults are placed on this path, and its POST requests are
    // counted to tell whether a publication was attempted.
    std::string publish_path() const { return gw.table_path("rpc/publish_ai_guidance_version"); }
    // A fault that holds the publication at the server until released.
    testsupport::Fault held_publish() const {
        // A test waits with wait_held until the draft has been written and the publication is
        // waiting, then acts, then calls release. Without an answer of its own the request is
        // carried out on release; tests that set one get that answer instead.
        testsupport::Fault hold;
        hold.method = "POST";
        hold.path = publish_path();
        hold.hold = true;
        return hold;
    }

    // An active version with one item and a draft with that item and `extra`.
    json draft_with(const std::vector<std::string>& extra) {
        // The draft made by ensure_draft starts with the active version's items, so
        // draft_with({"d1"}) holds a1 and d1. The row is loaded last, after the creates, so that
        // it carries the current revision; an older one would make the first write of a
        // publication miss.
        world.seed(content_of({stored("a.example", "a1")}));
        EXPECT_TRUE(versions::ensure_draft(remote()));
        for (const auto& n : extra) world.act({{"action", "create"}, {"example", item("d.example", n)}});
        return *versions::load_version(remote(), "draft").value();
    }

    // Uses the same background as content_of, so a written content differs from the seeded one
    // only in its examples, and the notes are enough to tell them apart.
    content::Content content_with(std::vector<std::string> notes_) {
        content::Examples examples;
        for (auto& n : notes_) {
            content::Example e;
            e.sender_domain = "x.example";
            e.action_type = "fyi";
            e.note = n;
            examples.push_back(e);
        }
        return content::Content{"外贸", {}, "", examples};
    }

    std::size_t requests(const std::string& method, const std::string& path) {
        std::size_t n = 0;
        // Adds the comparison as 0 or 1. The method has to be compared because reads and writes of
        // the versions table share one path.
        for (const auto& l : gw.log_for(path)) n += l.method == method;
        return n;
    }
};

// The full sequence: the draft row gets the published content, then the marker of its test, then
// the server makes it the active version and retires the old one, and at last a new draft is made
// and filled with the content meant to follow.
TEST_F(Publish, SucceedsWithANewActiveVersionAndANewDraft) {
    const auto draft = draft_with({"d1", "d2"});
    const auto old_active = world.version("active");
    // The two contents differ on purpose: the first goes out to new mail, the second is what the
    // new draft must hold afterwards, including the item that was not published.
    auto done = versions::swap_published(world.state.db, remote(), draft, content_with({"p1"}), content_with({"p1", "left"}), false, false);
    ASSERT_TRUE(done) << done.error().message;
    const auto active = world.version("active");
    // Publishing changes the status of the draft's row and copies nothing, so the id moves from
    // draft to active and the new draft needs an id of its own.
    EXPECT_EQ(active["id"], draft["id"]) << "the draft became the active version";
    EXPECT_EQ(world.notes("active"), (std::vector<std::string>{"p1"}));
    EXPECT_EQ(active["tested_revision"], active["revision"]) << "the marker was written at the content's revision";
    EXPECT_EQ(active["published_by"], "p-sam");
    const auto archived = gw.select("ai_guidance_versions", {{"id.eq", old_active["id"].get<std::string>()}}).at(0);
    EXPECT_EQ(archived["status"], "archived");
    EXPECT_TRUE(archived["retired_at"].is_string());
    const auto fresh = world.version("draft");
    ASSERT_FALSE(fresh.is_null());
    EXPECT_NE(fresh["id"], draft["id"]);
    EXPECT_EQ(fresh["version_no"], draft["version_no"].get<int>() + 1);
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"p1", "left"}));
}

// The published content is already in the draft row when the server says no, so the draft's former
// content has to be written back.
TEST_F(Publish, RefusedByTheServerPutsTheDraftBack) {
    const auto draft = draft_with({"d1"});
    // The first flag reports a looser result and the second, the confirmation, is missing. The
    // server refuses that pair with looser_unconfirmed.
    auto done = versions::swap_published(world.state.db, remote(), draft, content_with({"p1"}), content_with({"p1"}), true, false);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().status, 409);
    EXPECT_EQ(done.error().code, "looser_unconfirmed");
    EXPECT_EQ(done.error().message, "有的邮件会判得更松，请先勾选确认，再让新邮件用上");
    // Both versions are as before the attempt; nothing of p1 is left.
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"a1", "d1"}));
    EXPECT_EQ(world.notes("active"), (std::vector<std::string>{"a1"}));
    // If the content write gives revision 5, the marker records 5 and the restore makes it 6. The
    // marker is then one behind and no longer holds for the draft, as it should be, because the
    // restored content is not what it was written for.
    EXPECT_EQ(world.version("draft")["looser_seen_revision"], world.version("draft")["revision"].get<int>() - 1)
        << "the marker belongs to the published content's revision";
}

// The row passed in was loaded before another item was saved, so its revision is out of date. The
// first write filters by that revision, finds no row and ends the sequence before anything has to
// be undone.
TEST_F(Publish, ADraftChangedBeforeTheFirstWriteWritesNothing) {
    const auto draft = draft_with({"d1"});
    world.act({{"action", "create"}, {"example", item("d.example", "meanwhile")}});
    const auto before = world.version("draft");
    // The creates above wrote to the same table; without this they would be in the counts below.
    gw.clear_log();
    auto done = versions::swap_published(world.state.db, remote(), draft, content_with({"p1"}), content_with({"p1"}), false, false);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().status, 409);
    EXPECT_EQ(done.error().code, "changed_after_test");
    EXPECT_EQ(done.error().message, "看完之后补充又改过了，请再看一遍，再让新邮件用上");
    // Compares the whole row, so even a marker or a raised revision would be noticed.
    EXPECT_EQ(world.version("draft"), before);
    EXPECT_EQ(requests("POST", publish_path()), 0u);
    EXPECT_EQ(requests("PATCH", versions_path()), 1u) << "only the write that found nothing";
}

// A restore may touch only the row that the sequence wrote to. Another draft in its place is
// someone else's work.
TEST_F(Publish, ADraftReplacedMeanwhileIsNotRestored) {
    const auto draft = draft_with({"d1"});
    gw.inject(held_publish());
    std::expected<versions::Published, api::http::ApiError> done;
    // swap_published blocks while its request is held, so it runs on a second thread and its
    // result is read after the join.
    std::thread publishing([&] { done = versions::swap_published(world.state.db, remote(), draft, content_with({"p1"}), content_with({"p1"}), false, false); });
    ASSERT_TRUE(gw.wait_held(1));
    // Another desktop's work: the draft row is gone and a new one stands in its place.
    const auto replacement = core::util::new_id();
    gw.update("ai_guidance_versions", [&](std::vector<json>& rows) {
        for (auto& r : rows)
            if (r["status"] == "draft") r["id"] = replacement;
    });
    // Counted while the publication is still held, so the content write and the marker are
    // included and any further PATCH would be a restore.
    const auto patches = requests("PATCH", versions_path());
    gw.release();
    publishing.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "not_found");
    EXPECT_EQ(requests("PATCH", versions_path()), patches) << "nothing written back";
    // The row under the new id keeps what it had at the moment of the change; the former items a1
    // and d1 are not written into it.
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"p1"}));
}

// A second publication (a double click) while the first waits for the
// server is turned away before it touches anything: the first keeps its
// record, and only one publication reaches the server.
TEST_F(Publish, ASecondPublishWhileOneIsUnderWayIsTurnedAway) {
    const auto draft = draft_with({"d1"});
    // Holds the first publication after its writes and after it has put its record into the local
    // database, which is the state a second click meets.
    gw.inject(held_publish());
    std::expected<versions::Published, api::http::ApiError> first;
    std::thread publishing([&] {
        first = versions::swap_published(world.state.db, remote(), draft, content_with({"p1"}), content_with({"p1", "left"}), false, false);
    });
    ASSERT_TRUE(gw.wait_held(1));
    // Reads the pending record back as one json value, so that all its parts can be compared at
    // once. A record without a revision is shown as -1.
    const auto record = [&] {
        auto p = versions::load_pending(world.state.db, remote().scope);
        EXPECT_TRUE(p && *p);
        return p && *p ? json{{"draft", (*p)->draft_id}, {"kept", (*p)->kept.to_json()}, {"published", (*p)->published.to_json()},
                              {"after", (*p)->after.to_json()}, {"revision", (*p)->revision.value_or(-1)}}
                       : json();
    };
    const auto kept = record();
    // Loaded anew, so its revision is right and a write would find the row. The refusal below can
    // then come only from the publication under way, not from an outdated draft.
    const auto current = *versions::load_version(remote(), "draft").value();  // as the first one's write left it
    const auto draft_row = world.version("draft");
    auto second = versions::swap_published(world.state.db, remote(), current, content_with({"p2"}), content_with({"p2"}), false, false);
    // This and the next check must run before the release, because the first publication ends its
    // record and replaces the draft when it finishes.
    EXPECT_EQ(record(), kept) << "the first publication's record";
    EXPECT_EQ(world.version("draft"), draft_row) << "the draft untouched";
    gw.release();
    publishing.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().status, 409);
    EXPECT_EQ(second.error().message, "上一次发布还没做完，请稍后再试");
    ASSERT_TRUE(first) << first.error().message;
    // Counted after both have ended: only the first one reached the server.
    EXPECT_EQ(requests("POST", publish_path()), 1u);
    EXPECT_EQ(world.notes("active"), (std::vector<std::string>{"p1"}));
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"p1", "left"}));
}

// The publication fails, and so does the first attempt to put the draft back. Without another try
// the draft would be left with the published content and its own items missing.
TEST_F(Publish, AFailedRestoreWriteIsTriedAgain) {
    const auto draft = draft_with({"d1", "d2"});
    auto hold = held_publish();
    // With an answer set, the release gives this error and the server publishes nothing.
    hold.answer = testsupport::Answer::json({{"message", "boom"}}, 500);
    gw.inject(hold);
    std::expected<versions::Published, api::http::ApiError> done;
    std::thread publishing([&] { done = versions::swap_published(world.state.db, remote(), draft, content_with({"p1"}), content_with({"p1"}), false, false); });
    ASSERT_TRUE(gw.wait_held(1));
    // Injected only after the publication is waiting. Any earlier, and it would hit the content
    // write at the start instead of the restore.
    testsupport::Fault broken;
    broken.method = "PATCH";
    broken.path = versions_path();
    broken.answer = testsupport::Answer::json({{"message", "unavailable"}}, 503);
    gw.inject(broken);
    gw.release();
    publishing.join();
    ASSERT_FALSE(done);
    // The server's 500 is passed on as 502. The 503 of the restore was overcome and must not hide
    // the reason the publication failed.
    EXPECT_EQ(done.error().status, 502) << "the publication's own error";
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"a1", "d1", "d2"})) << "restored on the second try";
    EXPECT_EQ(world.version("active")["id"] != draft["id"], true);
}

// The same failure without end. The sequence must give up after a fixed number of tries and still
// return, leaving a line in the log for the content it could not restore.
TEST_F(Publish, ARestoreThatKeepsFailingIsLoggedAndBounded) {
    const auto draft = draft_with({"d1"});
    auto hold = held_publish();
    hold.answer = testsupport::Answer::json({{"message", "boom"}}, 500);
    gw.inject(hold);
    std::expected<versions::Published, api::http::ApiError> done;
    std::thread publishing([&] { done = versions::swap_published(world.state.db, remote(), draft, content_with({"p1"}), content_with({"p1"}), false, false); });
    ASSERT_TRUE(gw.wait_held(1));
    testsupport::Fault broken;
    broken.method = "PATCH";
    broken.path = versions_path();
    // Zero keeps the fault in force for every matching request until it is cleared, where the test
    // above needed it only once.
    broken.times = 0;
    broken.answer = testsupport::Answer::json({{"message", "unavailable"}}, 503);
    gw.inject(broken);
    // Taken before the release, so the difference below counts restore attempts only.
    const auto patches = requests("PATCH", versions_path());
    gw.release();
    publishing.join();
    gw.clear_faults();
    ASSERT_FALSE(done);
    // The first attempt and then kRestoreRetries more.
    EXPECT_EQ(requests("PATCH", versions_path()) - patches, 1u + versions::kRestoreRetries);
    EXPECT_NE(testsupport::log_text().find("[AI-GUIDANCE] 发布没成，草稿内容没能改回去："), std::string::npos);
}

// write_draft answers in two layers: an error if the request failed, otherwise the written row or
// nothing if no row matched. A draft that changed meanwhile is the second case, so callers have to
// check both.
TEST_F(Publish, DraftWritesAreFilteredByTheirRevision) {
    const auto draft = draft_with({});
    json no_revision = draft;
    // Without a revision to filter by, the write must match nothing; dropping the filter would
    // overwrite whatever draft stands there.
    no_revision.erase("revision");
    auto missed = versions::write_draft(remote(), no_revision, content_with({"x"}));
    ASSERT_TRUE(missed);
    EXPECT_FALSE(*missed);
    json no_id = draft;
    // The same holds for a row without an id: a result of nothing, not an error.
    no_id.erase("id");
    auto no_row = versions::write_draft(remote(), no_id, content_with({"x"}));
    ASSERT_TRUE(no_row);
    EXPECT_FALSE(*no_row);
    // The content is the draft's own, read and written back. The row is returned as for any write,
    // but the revision stays, so results tested at it remain valid.
    auto unchanged = versions::write_draft(remote(), draft, content::read_content(draft["content"]));
    ASSERT_TRUE(unchanged && *unchanged) << "an unchanged content is still written";
    EXPECT_EQ((**unchanged)["revision"], draft["revision"]) << "the server raises the revision only for a new content";
}

// ---- a publication cut short: whole, or told truthfully ----

TEST_F(Publish, AnAnswerLostAfterTheServerPublishedIsASuccessAndKeepsTheDraftItems) {
    // Two draft items, of which only b is published. Item c shows whether the sequence went on to
    // fill the new draft after the answer was lost.
    world.seed(content_of({stored("a.example", "a1")}));
    const auto b = item("b.example", "b"), c = item("c.example", "c");
    world.act({{"action", "create"}, {"example", b}});
    world.act({{"action", "create"}, {"example", c}});
    // The server carries out the publication, but its answer never arrives. Taking that for a
    // failure would restore a draft that is already the active version, so the outcome has to be
    // found out from the server.
    gw.inject(testsupport::Fault::answer_lost(publish_path()));
    auto r = world.items({{"action", "publish"}, {"key", key_of(b)}});
    ASSERT_TRUE(r) << r.error().message;
    // The rest of the sequence ran as usual, so the manager is told nothing unusual.
    EXPECT_FALSE(r->as_json()->value.contains("warning"));
    EXPECT_EQ(world.notes("active"), (std::vector<std::string>{"a1", "b"}));
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"a1", "b", "c"})) << "the unpublished item stays";
    EXPECT_FALSE(versions::load_pending(world.state.db, remote().scope).value()) << "the record ends with the sequence";
}

// Here the publication succeeds but no new draft can be made. Since the active version is already
// in place, this must not be reported as a failed publication; the items left over wait in the
// pending record.
TEST_F(Publish, AFailingFollowUpEnsureIsASuccessWithAWarningAndTheNextActionFillsTheDraft) {
    world.seed(content_of({stored("a.example", "a1")}));
    const auto d = item("d.example", "d"), e = item("e.example", "e");
    world.act({{"action", "create"}, {"example", d}});
    world.act({{"action", "create"}, {"example", e}});
    const auto draft = *versions::load_version(remote(), "draft").value();
    // Placed after the creates and the load, so only the step after the publication meets it.
    auto ensure = testsupport::Fault::status(gw.table_path("rpc/ensure_ai_guidance_draft"), 503, {{"message", "down"}});
    ensure.times = 0;
    gw.inject(ensure);
    // Works out the two lists as the publish action needs them: the active items with d added, and
    // the draft's items to go on with. Item e is in the second list only.
    const auto moved = page::publish_one(content::read_content(world.version("active")["content"]).examples,
                                         content::read_content(draft["content"]).examples,
                                         *content::read_one_example(d));
    const auto base = content::read_content(world.version("active")["content"]);
    auto done = versions::swap_published(world.state.db, remote(), draft, base.with_examples(moved.active),
                                         content::read_content(draft["content"]).with_examples(moved.draft), false, false);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->warning, std::string(versions::kAfterPending));
    EXPECT_EQ(world.notes("active"), (std::vector<std::string>{"a1", "d"}));
    // The old draft became the active version and no new one could be made, so item e now exists
    // only in the pending record.
    EXPECT_TRUE(world.version("draft").is_null());
    gw.clear_faults();
    // Reading the overview first finishes the pending sequence, which makes the draft and fills it
    // from the record.
    auto overview = page::overview(world.state);
    ASSERT_TRUE(overview) << overview.error().message;
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"a1", "d", "e"})) << "E is in the next draft";
    EXPECT_FALSE(versions::load_pending(world.state.db, remote().scope).value());
}

// The refused publication has to put back its items without losing what someone else saved in
// between, so the restore cannot simply overwrite the draft.
TEST_F(Publish, AnEditSavedDuringARefusedPublishIsKeptAndTheKeptItemsComeBack) {
    const auto draft = draft_with({"d1"});
    auto hold = testsupport::Fault::held(publish_path());
    hold.method = "POST";
    // A refusal given as a normal reply with ok false, unlike the tests above where the request
    // itself fails.
    hold.answer = testsupport::Answer::json({{"ok", false}, {"code", "looser_unconfirmed"}});
    gw.inject(hold);
    std::expected<versions::Published, api::http::ApiError> done;
    std::thread publishing([&] { done = versions::swap_published(world.state.db, remote(), draft, content_with({"p1"}), content_with({"p1"}), false, false); });
    ASSERT_TRUE(gw.wait_held(1));
    // A second manager saves an item on the draft as it stands mid-publish.
    screening::testing::Desktop other(world);
    // The other desktop has its own state and so is not stopped by the publication under way here.
    // Its item lands behind p1, the content the draft holds at that moment, and raises the
    // revision.
    auto saved = page::items(other.state, PageWorld::post("ai-guidance/items", {{"action", "create"}, {"example", item("h.example", "H")}}));
    ASSERT_TRUE(saved) << saved.error().message;
    gw.release();
    publishing.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "looser_unconfirmed");
    // The kept items a1 and d1 are missing from the draft as it now stands, so they are added
    // after what is there. Nothing is removed, which is why p1 stays too.
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"p1", "H", "a1", "d1"}))
        << "H kept, the kept items added back";
}

// The marker says that the content at a certain revision was tested. If the draft changes after
// the content write, marking and publishing it would send out an item nobody looked at.
TEST_F(Publish, ADraftChangedBeforeTheMarkerIsRefusedAndNotPublished) {
    const auto draft = draft_with({"d1"});
    auto hold = testsupport::Fault::held(versions_path());
    hold.method = "PATCH";
    // Two writes are held in turn: the content write first, then the marker. Holding both lets the
    // test step in exactly between them.
    hold.times = 2;
    gw.inject(hold);
    std::expected<versions::Published, api::http::ApiError> done;
    std::thread publishing([&] { done = versions::swap_published(world.state.db, remote(), draft, content_with({"p1"}), content_with({"p1"}), false, false); });
    ASSERT_TRUE(gw.wait_held(1));
    gw.release(1);  // the content write
    // Waits for the marker's write, which shows that the content write is done and its revision
    // known.
    ASSERT_TRUE(gw.wait_held(1));
    // Another desktop writes the draft between the content write and the marker.
    gw.update("ai_guidance_versions", [](std::vector<json>& rows) {
        for (auto& r : rows)
            if (r["status"] == "draft") {
                r["content"]["examples"].push_back(stored("m.example", "meanwhile"));
                // The rows are edited directly, so the revision is raised here by hand; the
                // marker's write then no longer finds the revision it was made for.
                r["revision"] = r["revision"].get<int>() + 1;
            }
    });
    gw.release();
    publishing.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().status, 409);
    EXPECT_EQ(done.error().code, "changed_after_test");
    // The sequence ended before the server was asked to publish.
    EXPECT_EQ(requests("POST", publish_path()), 0u);
    // As with an edit during a refused publication, the other desktop's item is kept and the
    // former items are added behind it.
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"p1", "meanwhile", "a1", "d1"}));
}

// A pending record left by a stopped program is dealt with before the next action does its own
// work. Otherwise the new item would be saved into a draft that has lost d1 and d2.
TEST_F(Publish, ASequenceCutShortIsFinishedByTheNextAction) {
    const auto draft = draft_with({"d1", "d2"});
    // The program stopped right after writing the published content.
    const auto kept = content::read_content(draft["content"]);
    // Builds by hand the state at the stop: the draft holds p1, while the record holds the former
    // content and the revision of this write. The server never published it, so the former content
    // is the one to bring back.
    auto written = versions::write_draft(remote(), draft, content_with({"p1"}));
    ASSERT_TRUE(written && *written);
    ASSERT_TRUE(versions::keep_pending(world.state.db, remote().scope,
                                       {draft["id"].get<std::string>(), kept, content_with({"p1"}), content_with({"p1"}),
                                        versions::revision(**written)}));
    world.act({{"action", "create"}, {"example", item("n.example", "new")}});
    // Restored first and then extended: the new item comes last.
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"a1", "d1", "d2", "new"}));
    EXPECT_FALSE(versions::load_pending(world.state.db, remote().scope).value());
}

// ---- the item actions ----

TEST_F(Publish, ItemStatesRowByRow) {
    // One item goes through its states in a chain, and each step starts from what the step before
    // left, so the steps cannot be moved. Refused steps must leave the state as it is for the next
    // one.
    world.seed(content_of({stored("a.example", "a1")}));
    const auto d1 = item("d.example", "d1");
    // absent -> create -> unpublished draft item
    world.act({{"action", "create"}, {"example", d1}});
    // There was no draft yet. The create makes one from the active version and then adds the item,
    // so a1 is in it too.
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"a1", "d1"}));
    const auto audits = gw.select("audit_logs", {{"action.eq", "ai_guidance.save_draft"}});
    ASSERT_EQ(audits.size(), 1u);
    // The number of examples is the size of the draft after the save, a1 and d1, not the number of
    // items added.
    EXPECT_EQ(audits[0]["changes"], (json{{"team_id", kTeam}, {"source", "item_create"}, {"examples", 2}}));
    // unpublished -> update -> replaced
    const auto d1b = item("d.example", "d1 changed");
    world.act({{"action", "update"}, {"key", key_of(d1)}, {"example", d1b}});
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"a1", "d1 changed"}));
    // unpublished -> update keeping its key -> replaced in place
    auto d1c = d1b;
    // item() already leaves the importance null, so this is the same item with the same key. The
    // update must not refuse it as a duplicate of itself.
    d1c["importance"] = nullptr;
    world.act({{"action", "update"}, {"key", key_of(d1b)}, {"example", d1c}});
    // unpublished -> disable -> refused
    auto r = world.items({{"action", "disable"}, {"key", key_of(d1b)}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "这条还没发布");
    // unpublished -> publish -> published
    world.act({{"action", "publish"}, {"key", key_of(d1b)}});
    EXPECT_EQ(world.notes("active"), (std::vector<std::string>{"a1", "d1 changed"}));
    // The published item stays listed in the new draft, so the draft remains a full copy to work
    // on and not just the unpublished rest.
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"a1", "d1 changed"}));
    const auto published = gw.select("audit_logs", {{"action.eq", "ai_guidance.publish"}});
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0]["changes"]["source"], "item_publish");
    EXPECT_EQ(published[0]["changes"]["confirm_looser"], false);
    // published -> delete -> refused
    r = world.items({{"action", "delete"}, {"key", key_of(d1b)}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "已发布的资料请先停用");
    // published -> update keeping its key -> nothing changes
    const auto active_before = world.version("active");
    world.act({{"action", "update"}, {"key", key_of(d1b)}, {"example", d1b}});
    // The whole row is the same, id and revision included, so saving an unchanged published item
    // does not publish a new version.
    EXPECT_EQ(world.version("active"), active_before);
    // published -> update with another key (a note-only edit) -> published at once
    const auto d1d = item("d.example", "d1 final");
    world.act({{"action", "update"}, {"key", key_of(d1b)}, {"example", d1d}});
    // The key depends on the note, so this is another item by key. It replaces the old one in both
    // versions without a separate publish step.
    EXPECT_EQ(world.notes("active"), (std::vector<std::string>{"a1", "d1 final"}));
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"a1", "d1 final"}));
    // published -> disable -> back in the draft only
    world.act({{"action", "disable"}, {"key", key_of(d1d)}});
    // Disabling publishes a version without the item and keeps the item in the draft, from where
    // it can be published again or deleted.
    EXPECT_EQ(world.notes("active"), (std::vector<std::string>{"a1"}));
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"a1", "d1 final"}));
    // unpublished -> delete -> gone
    world.act({{"action", "delete"}, {"key", key_of(d1d)}});
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"a1"}));
    // The key is now in neither version, so deleting it a second time is answered with 404 and not
    // as a success.
    r = world.items({{"action", "delete"}, {"key", key_of(d1d)}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 404);
    EXPECT_EQ(r.error().message, "没找到这条草稿");
}

TEST_F(Publish, ItemRefusals) {
    world.seed(content_of({stored("a.example", "a1")}));
    // A malformed request gives 400, an item in the wrong state or a duplicate 409, and an unknown
    // key 404. A.Example counts as the same sender as a.example, because the domain is compared
    // without regard to case.
    struct Case {
        json body;
        int status;
        std::string text;
    } cases[] = {
        {{{"action", "rename"}}, 400, "不认识这个操作"},
        {json::object(), 400, "不认识这个操作"},
        {{{"action", "delete"}, {"key", ""}}, 400, "没找到这条资料"},
        {{{"action", "publish"}, {"key", 5}}, 400, "没找到这条资料"},
        {{{"action", "create"}, {"example", {{"subject", "只有主题"}}}}, 400, "请写这一句，告诉 AI 这类邮件以后怎么判"},
        {{{"action", "create"}, {"example", item("a.example", "a1")}}, 409, "已经有一条一样的资料"},
        {{{"action", "create"}, {"example", item("A.Example", "a1")}}, 409, "已经有一条一样的资料"},
        {{{"action", "publish"}, {"key", key_of(item("a.example", "a1"))}}, 409, "这条不是草稿，不能发布"},
        {{{"action", "update"}, {"key", "nothing"}, {"example", item("z.example", "z")}}, 404, "没找到这条草稿"},
    };
    // All cases run against the same world, which works because a refused action changes nothing
    // for the next one.
    for (const auto& c : cases) {
        auto r = world.items(c.body);
        ASSERT_FALSE(r) << c.body.dump();
        EXPECT_EQ(r.error().status, c.status) << c.body.dump();
        EXPECT_EQ(r.error().message, c.text) << c.body.dump();
    }
    // A published item the draft no longer lists still blocks its key.
    gw.update("ai_guidance_versions", [](std::vector<json>& rows) {
        // Empties the draft's list but leaves a1 in the active version, so a check of the draft
        // alone would let the duplicate in.
        for (auto& r : rows)
            if (r["status"] == "draft") r["content"]["examples"] = json::array();
    });
    auto again = world.items({{"action", "create"}, {"example", item("a.example", "a1")}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "已经有一条一样的资料");
}

// The limit counts the items of the draft, which include the published ones: 5 from the active
// version and 15 created make 20, so the next is refused.
TEST_F(Publish, TheTwentyFirstItemIsRefused) {
    json examples = json::array();
    for (int i = 0; i < 5; ++i) examples.push_back(stored("a.example", "a" + std::to_string(i)));
    world.seed(content_of(examples));
    for (int i = 0; i < 15; ++i) world.act({{"action", "create"}, {"example", item("d.example", "d" + std::to_string(i))}});
    auto r = world.items({{"action", "create"}, {"example", item("d.example", "one more")}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "资料最多 20 条，请先删掉一些");
}

// Without an active version the first create starts a draft of its own, and its publication makes
// the first active version.
TEST_F(Publish, ALooserItemNeedsTheConfirmation) {
    const auto d1 = item("d.example", "d1");
    world.act({{"action", "create"}, {"example", d1}});
    const auto draft = world.version("draft");
    const auto key = key_of(d1);
    // Writes the result of an item test directly, so no mail or AI call is needed. testedRevision
    // is set to the draft's present revision, which makes the result count.
    gw.update("ai_guidance_versions", [&](std::vector<json>& rows) {
        for (auto& r : rows)
            if (r["status"] == "draft")
                r["test_summary"] = {{"itemTests", {{key, {{"looser", true}, {"tested", 1}, {"testedRevision", draft["revision"]}}}}}};
    });
    auto r = world.items({{"action", "publish"}, {"key", key}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "looser_unconfirmed");
    EXPECT_EQ(r.error().message, "有的邮件会判得更松，请在预览里确认后再发布");
    // The refusal came before anything was published.
    EXPECT_TRUE(world.version("active").is_null());
    world.act({{"action", "publish"}, {"key", key}, {"confirmLooser", true}});
    // Without an active version, the draft's content goes out with the one item.
    const auto active = world.version("active");
    EXPECT_EQ(world.notes("active"), (std::vector<std::string>{"d1"}));
    // The published version keeps the mark that it was looser, and the audit entry below keeps
    // that this was confirmed.
    EXPECT_EQ(active["test_summary"]["looser"], true);
    EXPECT_EQ(gw.select("audit_logs", {{"action.eq", "ai_guidance.publish"}}).at(0)["changes"]["confirm_looser"], true);
}

TEST_F(Publish, AnItemTestedOnlyAtAnOlderRevisionNeedsNoConfirmation) {
    const auto d1 = item("d.example", "d1");
    world.act({{"action", "create"}, {"example", d1}});
    const auto key = key_of(d1);
    // One less than the present revision: the same looser result as in the test above, but made
    // for a draft that has changed since.
    const auto older = world.version("draft")["revision"].get<int>() - 1;
    gw.update("ai_guidance_versions", [&](std::vector<json>& rows) {
        for (auto& r : rows)
            if (r["status"] == "draft")
                r["test_summary"] = {{"itemTests", {{key, {{"looser", true}, {"tested", 1}, {"testedRevision", older}}}}}};
    });
    // No confirmLooser is sent, and act fails the test if the publication is refused.
    world.act({{"action", "publish"}, {"key", key}});
    EXPECT_EQ(world.notes("active"), (std::vector<std::string>{"d1"}));
}

// Both creates start from the same draft revision. The one that writes second must be refused, or
// it would overwrite the other's item with a list that lacks it.
TEST_F(Publish, TwoManagersCreatingAtOnceOneIsTurnedAway) {
    world.seed(content_of({stored("a.example", "a1")}));
    // The draft is made before the fault is set, so the held PATCH is the first manager's write of
    // the item.
    ASSERT_TRUE(versions::ensure_draft(remote()));
    testsupport::Fault hold;
    hold.method = "PATCH";
    hold.path = versions_path();
    hold.hold = true;
    gw.inject(hold);
    api::http::Result first = std::unexpected(api::http::ApiError(500, "not run"));
    std::thread one([&] { first = world.items({{"action", "create"}, {"example", item("d.example", "first")}}); });
    ASSERT_TRUE(gw.wait_held(1));
    screening::testing::Desktop other(world);
    // The fault is taken by the first manager's write, so this one passes and raises the revision
    // while the other waits.
    auto second = page::items(other.state, PageWorld::post("ai-guidance/items", {{"action", "create"}, {"example", item("d.example", "second")}}));
    gw.release();
    one.join();
    ASSERT_TRUE(second) << second.error().message;
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().status, 409);
    // The held write was made for the earlier revision and finds no row. The manager is asked to
    // reload, and the item called first is not saved.
    EXPECT_EQ(first.error().message, "没保存成，请刷新后再试");
    EXPECT_EQ(world.notes("draft"), (std::vector<std::string>{"a1", "second"}));
}

TEST_F(Publish, AMemberSeesTheOverviewAndChangesNothing) {
    world.seed(content_of({stored("a.example", "a1")}));
    // Signs in the member after the version is seeded, so the overview has something to show.
    world.as_member();
    auto overview = page::overview(world.state);
    ASSERT_TRUE(overview) << overview.error().message;
    EXPECT_EQ(overview->as_json()->value["canManage"], false);
    // A member may act on the page without being able to manage the guidance; the two flags are
    // separate.
    EXPECT_EQ(overview->as_json()->value["canAct"], true);
    // Several of these requests would fail for other reasons too, such as a mail that does not
    // exist or an unknown key. That they all give the same 403 shows that the right to manage is
    // checked before the rest.
    const std::vector<api::http::Result> refused = {
        world.items({{"action", "create"}, {"example", item("d.example", "d")}}),
        page::test_emails(world.state, testsupport::SignedInWorld::request("GET", "ai-guidance/test")),
        page::test_run(world.state, PageWorld::post("ai-guidance/test", {{"emailId", core::util::new_id()}})),
        page::rescreen_count(world.state),
        page::rescreen(world.state, PageWorld::post("ai-guidance/rescreen", {{"confirm", true}, {"keys", {"k"}}})),
    };
    for (const auto& r : refused) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 403);
        EXPECT_EQ(r.error().message, "只有管理员可以修改 AI 智能优化");
    }
    // Neither the refused create nor the overview made a draft.
    EXPECT_TRUE(world.version("draft").is_null());
}

}  // namespace
}  // namespace tidepost::guidance
