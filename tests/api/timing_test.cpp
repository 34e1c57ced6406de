/*
 * Pins how Steps turns named step times into one log line, where steps timed before a mark become
 * its sub-steps and those with no mark after them stand alone, and how it behaves when switched
 * off.
 */
#include "api/timing.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace tidepost;

TEST(Timing, StepsLineWithSubSteps) {
    api::timing::Steps steps("works.list", true);
    steps.time("a", [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    int v = steps.time("b", [] { return 7; });
    EXPECT_EQ(v, 7);
    // Takes in a and b, timed since the start; "shape" has nothing timed before it and so shows no
    // brackets.
    steps.mark("load");
    steps.mark("shape");
    steps.time("late", [] {});
    auto line = steps.line();
    // "[TIMING] works.list N ms：load N（a N / b N） · shape N · late N"
    auto head = std::string("[TIMING] works.list ");
    ASSERT_TRUE(line.starts_with(head)) << line;
    auto rest = line.substr(line.find(" ms：") + std::string(" ms：").size());
    std::string shape;
    // Digits become "#" and runs then shrink to one, so 5 and 12 ms compare alike.
    for (char ch : rest) shape += (ch >= '0' && ch <= '9') ? '#' : ch;
    while (shape.find("##") != std::string::npos) shape.replace(shape.find("##"), 2, "#");
    EXPECT_EQ(shape, "load #（a # / b #） · shape # · late #");
    EXPECT_GE(std::stoi(rest.substr(rest.find("a ") + 2)), 5);
}

TEST(Timing, OffRecordsNothingAndEmptyStepsEndAfterTheColon) {
    api::timing::Steps off("x", false);
    EXPECT_EQ(off.time("a", [] { return 3; }), 3);
    off.mark("m");
    EXPECT_TRUE(off.line().ends_with(" ms：")) << off.line();
    api::timing::Steps none("empty", true);
    EXPECT_TRUE(none.line().ends_with(" ms：")) << none.line();
    EXPECT_EQ(api::timing::millis_text(0), "0");
    // The end lies before the start: the result is 0, not a wrapped unsigned number.
    EXPECT_EQ(api::timing::millis_between(api::timing::Clock::now(), api::timing::Clock::now() - std::chrono::seconds(1)), 0u);
}
