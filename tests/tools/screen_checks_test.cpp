// The screen as the simulator command sees it: screen checks, snapshots and reference images,
// on the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "resources/string_table.h"
#include "tools/screen/font.h"
#include "tools/screen/png_file.h"
#include "tools/sim/runner.h"
#include "tools/sim/scenario.h"

namespace {

using sim::tool::Runner;
using sim::tool::RunnerOptions;
using sim::tool::StepResult;

RunnerOptions ProgramOptions() {
    RunnerOptions options;
    options.program = sim::ProgramImage{&WinMain, &FindStringResource};
    options.base_dir = testing::TempDir();
    return options;
}

// Runs the lines in order and returns the result of the last.
StepResult RunLines(Runner& runner, const std::vector<std::string>& lines) {
    sim::tool::ScenarioParser parser;
    StepResult last;
    std::uint32_t number = 0;
    for (const std::string& line : lines) {
        sim::tool::LineResult parsed = parser.ParseLine(line, ++number);
        EXPECT_FALSE(parsed.error) << line << ": " << parsed.error->message;
        if (parsed.command) {
            last = runner.Execute(*parsed.command);
        }
    }
    return last;
}

struct ScreenCase {
    const char* name;
    std::vector<std::string> steps;
    const char* check;
    bool held;
    const char* found;  // the start of what a failed check found
};

// Each moment of the program's cycle shows what its window policy says: the picture through the
// window that never erases, the shell's taskbar when the picture is gone, the exit notice in
// black on white at the top.
TEST(ScreenChecks, EachMomentShowsWhatTheWindowPolicyPutsThere) {
    const ScreenCase cases[] = {
        {"before the start only the shell is there",
         {"no-driver"},
         "expect screen desktop at 240 100",
         true,
         ""},
        {"the taskbar along the bottom", {"no-driver"}, "expect screen taskbar at 5 268", true, ""},
        {"the driver's picture behind the hidden window at start",
         {"start"},
         "expect screen picture at 240 136",
         true,
         ""},
        {"the picture through the shown window",
         {"plug-in", "image", "expect window topmost"},
         "expect screen picture at 240 136",
         true,
         ""},
        {"no taskbar over the picture",
         {"plug-in", "image"},
         "expect screen taskbar at 5 268",
         false,
         "the pixel at 5 268 shows the picture in "},
        {"the taskbar back when the picture is lost",
         {"plug-in", "image", "loss"},
         "expect screen taskbar at 5 268",
         true,
         ""},
        {"the desktop where the picture was",
         {"plug-in", "image", "loss"},
         "expect screen desktop at 240 136",
         true,
         ""},
        {"a turned picture is narrower: the desktop beside it",
         {"plug-in", "image", "tap"},
         "expect screen desktop at 20 136",
         true,
         ""},
        {"the top left bar of the unturned picture is white",
         {"plug-in", "image"},
         "expect screen white at 3 3",
         true,
         ""},
        {"a colour check names what it found",
         {"plug-in", "image"},
         "expect screen black at 3 3",
         false,
         "the pixel at 3 3 shows the picture in 0xFFFFFF"},
        {"the exit notice is drawn on white at the top",
         {"plug-in", "image", "auto-settle off", "post WM_VIDEO_EXIT_REQUEST", "wait 100"},
         "expect screen window at 240 8",
         true,
         ""},
        {"below the notice the desktop shows through the window",
         {"plug-in", "image", "auto-settle off", "post WM_VIDEO_EXIT_REQUEST", "wait 100"},
         "expect screen desktop at 240 136",
         true,
         ""},
    };
    for (const ScreenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One device per process: each case runs in a child.
        ASSERT_EXIT(
            {
                Runner runner(ProgramOptions());
                std::vector<std::string> lines = c.steps;
                lines.emplace_back(c.check);
                const StepResult result = RunLines(runner, lines);
                bool ok = result.expect && result.expect->held == c.held &&
                          result.expect->actual.rfind(c.found, 0) == 0;
                if (!ok) {
                    std::fprintf(stderr, "held %d, found \"%s\"\n",
                                 result.expect ? result.expect->held : -1,
                                 result.expect ? result.expect->actual.c_str() : "");
                }
                std::exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

// A snapshot is what the screen check sees, and a reference image catches a changed screen.
TEST(ScreenChecks, ASnapshotMatchesItselfAndNotALaterScreen) {
    if (!sim::tool::PngSupported()) {
        GTEST_SKIP() << "built without libpng";
    }
    Runner runner(ProgramOptions());
    const std::string name = "screen_checks_" + std::to_string(::getpid()) + ".png";
    RunLines(runner, {"plug-in", "image", "snapshot " + name});
    StepResult same = RunLines(runner, {"expect screen matches " + name});
    ASSERT_TRUE(same.expect);
    EXPECT_TRUE(same.expect->held) << same.expect->actual;
    StepResult turned = RunLines(runner, {"tap", "expect screen matches " + name});
    ASSERT_TRUE(turned.expect);
    EXPECT_FALSE(turned.expect->held);
    EXPECT_NE(turned.expect->actual.find(" pixels differ, the first at "), std::string::npos)
        << turned.expect->actual;
    std::remove((testing::TempDir() + name).c_str());
    StepResult missing = RunLines(runner, {"expect screen matches " + name});
    ASSERT_TRUE(missing.expect);
    EXPECT_FALSE(missing.expect->held);
    EXPECT_EQ(missing.expect->actual.rfind("cannot read ", 0), 0u) << missing.expect->actual;
}

// A reference image may come from another tool, interlaced: it reads as the same pixels.
TEST(ScreenChecks, AnInterlacedReferenceImageReadsAsTheSamePixels) {
    if (!sim::tool::PngSupported()) {
        GTEST_SKIP() << "built without libpng";
    }
    if (std::system("command -v convert >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    }
    Runner runner(ProgramOptions());
    const std::string name = "interlace_" + std::to_string(::getpid()) + ".png";
    const std::string plain = testing::TempDir() + name;
    const std::string interlaced = testing::TempDir() + "adam7_" + name;
    // The test card has a different colour in nearly every row, so a misplaced row shows.
    RunLines(runner, {"plug-in", "image", "tap", "snapshot " + name});
    ASSERT_EQ(std::system(("convert '" + plain + "' -interlace PNG '" + interlaced + "'").c_str()),
              0);
    sim::ScreenImage a;
    sim::ScreenImage b;
    std::string error;
    ASSERT_TRUE(sim::tool::ReadPng(plain, &a, &error)) << error;
    ASSERT_TRUE(sim::tool::ReadPng(interlaced, &b, &error)) << error;
    EXPECT_EQ(a.pixels, b.pixels);
    std::remove(plain.c_str());
    std::remove(interlaced.c_str());
}

// A device made without its screen model keeps nothing of what the program draws and computes no
// pixels, while the program runs as before; the screen checks and snapshots then say the model
// is off instead of reading a screen that is not there.
TEST(ScreenChecks, WithoutTheScreenModelNothingIsRecordedAndTheChecksSaySo) {
    constexpr const char* kOff = "the device runs without its screen model";
    struct Case {
        bool screen_model;
        bool check_held;
        const char* check_found;
    };
    const Case cases[] = {
        {true, true, ""},
        {false, false, kOff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen_model ? "with the screen model" : "without the screen model");
        // One device per process: each case runs in a child.
        ASSERT_EXIT(
            {
                RunnerOptions options = ProgramOptions();
                options.device.screen_model = c.screen_model;
                int watched = 0;
                options.on_device = [&](sim::Device& device) {
                    device.WatchScreen([&](std::uint64_t, const sim::ScreenImage&) { ++watched; });
                };
                Runner runner(options);
                // The window shown, the picture on and turned, the exit notice erased and drawn.
                RunLines(runner, {"plug-in", "image", "tap", "auto-settle off",
                                  "post WM_VIDEO_EXIT_REQUEST", "wait 100"});
                sim::Device& d = *runner.GetDevice();
                const std::vector<sim::TraceEntry> trace = d.Trace();
                const bool drew = std::any_of(trace.begin(), trace.end(), [](const auto& e) {
                    return e.kind == sim::TraceKind::kDrawText;
                });
                const sim::ScreenImage screen = d.Screen();
                std::string wrong;
                if (!drew) {
                    wrong += " the program drew no text;";
                }
                if (d.HasScreenModel() != c.screen_model) {
                    wrong += " HasScreenModel disagrees with the option;";
                }
                if ((d.ScreenVersion() > 0) != c.screen_model) {
                    wrong += " version " + std::to_string(d.ScreenVersion()) + ";";
                }
                if ((watched > 0) != c.screen_model) {
                    wrong += " the watcher was called " + std::to_string(watched) + " times;";
                }
                if ((screen.width == 480 && screen.pixels.size() == 480u * 272u) !=
                    c.screen_model) {
                    wrong += " the screen is " + std::to_string(screen.width) + " wide;";
                }
                for (const char* check :
                     {"expect screen window at 240 8", "expect screen desktop at 240 136",
                      "expect screen matches missing_reference.png"}) {
                    const StepResult r = RunLines(runner, {check});
                    const bool reference = std::string_view(check).ends_with(".png");
                    const bool held = r.expect && r.expect->held;
                    // With the model, the missing reference fails on its file, not on the model.
                    const bool expected_held = c.check_held && !reference;
                    const std::string found = r.expect ? r.expect->actual : "";
                    if (held != expected_held || (!c.screen_model && found != c.check_found) ||
                        (c.screen_model && found.find(kOff) != std::string::npos)) {
                        wrong += std::string(" ") + check + " found \"" + found + "\";";
                    }
                }
                if (!c.screen_model) {
                    const std::string name = "screen_off_" + std::to_string(::getpid()) + ".png";
                    const StepResult r = RunLines(runner, {"snapshot " + name});
                    std::FILE* written = std::fopen((testing::TempDir() + name).c_str(), "r");
                    if (r.status != sim::tool::StepStatus::kRejected ||
                        r.message != std::string("snapshot: ") + kOff || written != nullptr) {
                        wrong += " the snapshot gave \"" + r.message + "\";";
                    }
                    if (written != nullptr) {
                        std::fclose(written);
                    }
                }
                if (!wrong.empty()) {
                    std::fprintf(stderr, "%s\n", wrong.c_str());
                }
                std::exit(wrong.empty() ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

}  // namespace
