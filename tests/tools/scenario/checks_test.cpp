#include "tools/scenario/checks.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/scenario/scenario.h"

namespace {

using sim::Observed;
using sim::tool::Command;
using sim::tool::Judge;
using sim::tool::UncheckedTrace;

Command Expect(std::string_view line) {
    sim::tool::ParsedScenario parsed = sim::tool::ParseScenario(line);
    EXPECT_FALSE(parsed.error) << line;
    return parsed.commands.empty() ? Command{} : parsed.commands.back();
}

// The program running with its window hidden, the taskbar shown in front, and the driver stopped.
Observed Hidden() {
    Observed o;
    o.booted = true;
    o.window = {true, false, false, false, 0, 0, 480, 272};
    o.foreground_class = "HHTaskBar";
    o.has_taskbar = true;
    o.taskbar_visible = true;
    o.has_driver = true;
    o.path = sim::CapturePath::kStopped;
    return o;
}

// The picture up: the window shown topmost in front, the taskbar hidden, the driver showing.
Observed Showing(int rotation) {
    Observed o = Hidden();
    o.window.visible = o.window.topmost = o.window.foreground = true;
    o.foreground_class = "ZeltavoWindow";
    o.taskbar_visible = false;
    o.path = sim::CapturePath::kShowing;
    o.showing.rotation = rotation;
    return o;
}

// Both players judge a check by this one meaning, so what held on one and failed on the other
// was a difference of the platforms, not of two readings of the check.
TEST(Judge, EachStateCheckHoldsOnTheDeviceItDescribesAndSaysWhatItFoundOtherwise) {
    Observed ended = Hidden();
    ended.window = {};
    ended.exit_code = 3;
    Observed no_driver = Hidden();
    no_driver.has_driver = false;
    struct Case {
        const char* check;
        Observed device;
        bool held;
        std::string found;  // when it did not hold
    };
    const Case cases[] = {
        {"expect window shown", Showing(0), true, ""},
        {"expect window shown", Hidden(), false, "hidden, not topmost, not foreground"},
        {"expect window hidden", ended, false, "the program has no window"},
        {"expect window gone", ended, true, ""},
        {"expect window foreground", Hidden(), false,
         "the foreground window is of class HHTaskBar"},
        {"expect taskbar foreground", Hidden(), true, ""},
        {"expect taskbar hidden", Hidden(), false, "shown"},
        {"expect picture on", Showing(2), true, ""},
        {"expect picture on", Hidden(), false, "off, the driver is stopped"},
        {"expect picture off", no_driver, true, ""},
        {"expect rotation 1", Showing(2), false, "rotation 2"},
        {"expect rotation 0", Hidden(), false, "no picture is shown (off, the driver is stopped)"},
        {"expect exit 3", ended, true, ""},
        {"expect exit 0", ended, false, "exit code 3"},
        {"expect exit 0", Observed{}, false, "the program never started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.check);
        UncheckedTrace trace;
        const sim::tool::Verdict v = Judge(Expect(c.check), c.device, trace);
        EXPECT_EQ(v.held, c.held);
        EXPECT_EQ(v.actual, c.found);
    }
}

// A debug or broadcast check consumes everything up to its match, so the same line cannot
// satisfy two checks; a requests check takes all requests since the last one, matched or not.
TEST(UncheckedTrace, ChecksConsumeWhatTheyMatchedAndListWhatTheyFoundInstead) {
    UncheckedTrace trace;
    trace.Debug("first");
    trace.Debug("second");
    trace.Broadcast(0x9201);
    trace.Request(0x04);
    trace.Request(0x01);
    const Observed device = Hidden();

    EXPECT_TRUE(Judge(Expect("expect debug \"second\""), device, trace).held);
    EXPECT_EQ(Judge(Expect("expect debug \"first\""), device, trace).actual,
              "no debug line since the last check");
    EXPECT_EQ(Judge(Expect("expect broadcast WM_VIDEO_HIDE_NOTIFY"), device, trace).actual,
              "broadcasts since the last check: WM_VIDEO_SHOW_NOTIFY");
    EXPECT_EQ(Judge(Expect("expect requests STOP"), device, trace).actual, "requests STOP INIT");
    EXPECT_EQ(Judge(Expect("expect requests STOP INIT"), device, trace).actual,
              "no request since the last check");
}

TEST(UncheckedTrace, ACheckPastItsBoundSaysHowManyItemsWereGivenUp) {
    UncheckedTrace trace(2);
    for (int i = 0; i < 5; ++i) {
        trace.Debug("line " + std::to_string(i));
    }
    const sim::tool::Verdict v = Judge(Expect("expect debug \"line 0\""), Hidden(), trace);
    EXPECT_FALSE(v.held);
    EXPECT_EQ(v.actual,
              "debug lines since the last check: \"line 3\", \"line 4\" (and 3 older ones given "
              "up: at most 2 are kept between two checks)");
}

}  // namespace
