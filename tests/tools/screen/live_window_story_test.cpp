// The live window's story of the last input, told from the trace of a real run of the program:
// whether the program took a tap, and why not when it did not.
#include "tools/screen/live_window_story.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "app/app.h"
#include "resources/string_table.h"
#include "tools/program_image.h"
#include "tools/runner/runner.h"
#include "tools/scenario/scenario.h"

namespace {

struct StoryCase {
    const char* name;
    const char* scenario;
    const char* last_input;
    const char* camera;
};

class LiveStoryTest : public testing::TestWithParam<StoryCase> {};

TEST_P(LiveStoryTest, TellsWhatTheProgramMadeOfTheLastInput) {
    const StoryCase& c = GetParam();
    sim::tool::RunnerOptions options;
    options.program = sim::tool::ViewerProgram();
    sim::tool::Runner runner(options);
    sim::tool::ScenarioParser parser;
    sim::tool::LiveStory story;
    std::uint64_t told = 0;
    std::istringstream lines(c.scenario);
    std::string line;
    for (std::uint32_t number = 1; std::getline(lines, line); ++number) {
        sim::tool::LineResult parsed = parser.ParseLine(line, number);
        ASSERT_TRUE(parsed.command) << line;
        runner.Execute(*parsed.command);
        // As the live session does: the entries as they are written, then the step's end.
        for (const sim::TraceEntry& e : runner.GetDevice()->TraceSince(told)) {
            story.Add(e);
            ++told;
        }
        story.Settled();
    }
    EXPECT_EQ(story.LastInput(), c.last_input);
    EXPECT_EQ(story.Camera(), c.camera);
}

const StoryCase kCases[] = {
    {"TurnedByATap", "plug-in\nimage\ntap", "tap: accepted (the picture turned)",
     "picture present"},
    {"IgnoredInsideTheQuietTime", "plug-in\nimage\ntap\ntap 10 20",
     "tap 10 20: ignored (inside the two-second window)", "picture present"},
    // An ignored tap starts the quiet time again: 1.5 s after it the next is ignored too.
    {"AnIgnoredTapRestartsTheQuietTime", "plug-in\nimage\ntap\nwait 1500\ntap\nwait 1500\ntap",
     "tap: ignored (inside the two-second window)", "picture present"},
    {"TakenAgainAfterTheQuietTime", "plug-in\nimage\ntap\nwait 2001\ntap",
     "tap: accepted (the picture turned)", "picture present"},
    {"IgnoredWithTheWindowHidden", "plug-in\ntap 5 5", "tap 5 5: ignored (the window is not shown)",
     "connected, no picture"},
    // The program turns the picture while the device sleeps; the strip says both.
    {"TakenWhileSuspended", "plug-in\nimage\nsuspend\ntap",
     "tap: accepted (the picture turned), while suspended", "picture present"},
    {"AnInputThatIsNotATap", "plug-in\nimage\nloss", "loss", "connected, no picture"},
    {"NoCamera", "plug-in\nimage\nplug-out", "plug-out", "none"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LiveStoryTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<StoryCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
