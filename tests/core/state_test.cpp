// The shared state: registered once, and copies share their members.
#include "core/state.hpp"

#include "server/session.hpp"

#include <gtest/gtest.h>

namespace tidepost {
namespace {

TEST(State, RegisteredOnceAndCopiesShareTheSession) {
    core::state::Registry reg;
    EXPECT_FALSE(reg.get().has_value()) << "nothing before start-up registers it";

    core::state::AppState s;
    s.db = core::db::Db::at("/nowhere/quillhub.db");
    s.session = std::make_shared<server::session::Session>();
    s.sync_wake = std::make_shared<core::rt::Signal>();
    auto before = s.clone();  // a background loop's copy, taken before registering
    ASSERT_TRUE(reg.manage(s));

    core::state::AppState other = s;
    other.db = core::db::Db::at("/elsewhere/quillhub.db");
    EXPECT_FALSE(reg.manage(other)) << "the first state stays";

    auto after = reg.get();  // a request's copy
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->db.path(), "/nowhere/quillhub.db");
    after->session->save(server::session::Tokens{"a@x", "token", 0, "refresh"});
    EXPECT_EQ(before.session->current_email(), "a@x");
    before.sync_wake->raise();
    EXPECT_TRUE(after->sync_wake->wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tidepost
