// The screen as the simulator command sees it: screen checks, snapshots and reference images,
// on the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef ZELTAVO_TEST_HAVE_PNG
#include <png.h>
#endif

#include "app/app.h"
#include "resources/string_table.h"
#include "tools/program_image.h"
#include "tools/runner/runner.h"
#include "tools/runner/screen_checks.h"
#include "tools/scenario/scenario.h"
#include "tools/screen/font.h"
#include "tools/screen/png_file.h"

namespace {

using sim::tool::Runner;
using sim::tool::RunnerOptions;
using sim::tool::StepResult;

RunnerOptions ProgramOptions() {
    RunnerOptions options;
    options.program = sim::tool::ViewerProgram();
    options.base_dir = testing::TempDir();
    options.images = &sim::tool::PngFiles();
    return options;
}

#ifdef ZELTAVO_TEST_HAVE_PNG
// Writes the rows as an interlaced 8-bit RGB file, the way other tools may save a reference
// image; libpng spreads the rows over the seven passes. Nothing here has a destructor, since a
// libpng error returns through longjmp.
bool WriteInterlacedRows(std::FILE* file, png_uint_32 width, png_uint_32 height, png_bytep* rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool WriteInterlacedPng(const std::string& path, const sim::ScreenImage& image) {
    const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
    std::vector<png_byte> bytes(stride * static_cast<std::size_t>(image.height));
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
        rows[static_cast<std::size_t>(y)] = bytes.data() + stride * static_cast<std::size_t>(y);
        for (int x = 0; x < image.width; ++x) {
            const std::uint32_t c = image.At(x, y);
            png_byte* p = rows[static_cast<std::size_t>(y)] + static_cast<std::size_t>(x) * 3;
            p[0] = static_cast<png_byte>(c >> 16);
            p[1] = static_cast<png_byte>(c >> 8);
            p[2] = static_cast<png_byte>(c);
        }
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = WriteInterlacedRows(file, static_cast<png_uint_32>(image.width),
                                             static_cast<png_uint_32>(image.height), rows.data());
    return std::fclose(file) == 0 && written;
}
#endif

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
    // What the check saw is written beside the reference, with where the two differ: the seen
    // image is the screen now, and the difference is red exactly where the pixels differ.
    const std::string base = name.substr(0, name.size() - 4);
    EXPECT_NE(turned.expect->actual.find(base + ".seen.png, the difference in "), std::string::npos)
        << turned.expect->actual;
    StepResult seen = RunLines(runner, {"expect screen matches " + base + ".seen.png"});
    ASSERT_TRUE(seen.expect);
    EXPECT_TRUE(seen.expect->held) << seen.expect->actual;
    sim::ScreenImage before;
    sim::ScreenImage after;
    sim::ScreenImage difference;
    std::string error;
    ASSERT_TRUE(sim::tool::ReadPng(testing::TempDir() + name, 480, 272, &before, &error)) << error;
    ASSERT_TRUE(
        sim::tool::ReadPng(testing::TempDir() + base + ".seen.png", 480, 272, &after, &error));
    ASSERT_TRUE(
        sim::tool::ReadPng(testing::TempDir() + base + ".diff.png", 480, 272, &difference, &error));
    ASSERT_EQ(difference.pixels.size(), before.pixels.size());
    std::size_t red = 0;
    for (std::size_t i = 0; i < before.pixels.size(); ++i) {
        const bool differs = before.pixels[i] != after.pixels[i];
        red += differs ? 1 : 0;
        EXPECT_EQ(difference.pixels[i] == 0xFF0000, differs) << "pixel " << i;
    }
    EXPECT_GT(red, 0u);
    for (const char* suffix : {".seen.png", ".diff.png"}) {
        std::remove((testing::TempDir() + base + suffix).c_str());
    }
    std::remove((testing::TempDir() + name).c_str());
    StepResult missing = RunLines(runner, {"expect screen matches " + name});
    ASSERT_TRUE(missing.expect);
    EXPECT_FALSE(missing.expect->held);
    EXPECT_EQ(missing.expect->actual.rfind("cannot read ", 0), 0u) << missing.expect->actual;
}

// A reference image may come from another tool, interlaced (Adam7): it reads as the same pixels.
// The file is written here with libpng itself, each pixel a colour of its own, so that a pixel
// put in the wrong place by any of the seven passes shows. Images smaller than the 8x8 pattern
// leave some passes empty.
TEST(ScreenChecks, AnInterlacedReferenceImageReadsAsTheSamePixels) {
    if (!sim::tool::PngSupported()) {
        GTEST_SKIP() << "built without libpng";
    }
#ifdef ZELTAVO_TEST_HAVE_PNG
    const struct {
        int width;
        int height;
    } sizes[] = {{480, 272}, {1, 1}, {3, 5}, {9, 2}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        sim::ScreenImage expected;
        expected.Reset(size.width, size.height, 0, sim::ScreenLayer::kDesktop);
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) {
                expected.pixels[static_cast<std::size_t>(y * size.width + x)] =
                    (static_cast<std::uint32_t>(x) << 12) | static_cast<std::uint32_t>(y);
            }
        }
        const std::string path = testing::TempDir() + "adam7_" + std::to_string(::getpid()) + "_" +
                                 std::to_string(size.width) + "x" + std::to_string(size.height) +
                                 ".png";
        ASSERT_TRUE(WriteInterlacedPng(path, expected)) << path;
        sim::ScreenImage read;
        std::string error;
        ASSERT_TRUE(sim::tool::ReadPng(path, size.width, size.height, &read, &error)) << error;
        EXPECT_EQ(read.width, size.width);
        EXPECT_EQ(read.height, size.height);
        EXPECT_EQ(read.pixels, expected.pixels);
        std::remove(path.c_str());
    }
#else
    FAIL() << "the simulator reads PNG files but the tests found no libpng to write one with";
#endif
}

// The CRC of a PNG chunk: its type and data.
std::uint32_t ChunkCrc(const std::string& bytes, std::size_t from, std::size_t to) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = from; i < to; ++i) {
        crc ^= static_cast<std::uint8_t>(bytes[i]);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

void PutBigEndian(std::string* bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        (*bytes)[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
    }
}

// An image larger than the screen it is for is refused from its header alone, in one message
// that says so, before room is taken for its pixels: a damaged header claiming 8192x8192 holds
// no pixels to read, and answers as too large rather than as damaged. An image no larger is read.
TEST(ScreenChecks, AReferenceLargerThanTheScreenIsRefusedFromItsHeader) {
    if (!sim::tool::PngSupported()) {
        // A build without libpng (the ARM cross build) reads no image at all, and says why.
        sim::ScreenImage read;
        std::string error;
        EXPECT_FALSE(sim::tool::ReadPng("any.png", 480, 272, &read, &error));
        EXPECT_EQ(error,
                  "cannot read any.png: this build has no PNG support (libpng was not found)");
        return;
    }
    const std::string dir = testing::TempDir();
    const std::string tag = std::to_string(::getpid());
    struct Case {
        int width;  // written
        int height;
        std::uint32_t claimed_width;  // put in the header afterwards; 0 keeps it
        std::uint32_t claimed_height;
        const char* error;  // the message's end, or null for an image read
    };
    const Case cases[] = {
        {480, 272, 0, 0, nullptr},
        {100, 50, 0, 0, nullptr},
        {481, 272, 0, 0, ": its 481x272 pixels are more than the 480x272 screen"},
        {480, 273, 0, 0, ": its 480x273 pixels are more than the 480x272 screen"},
        {4, 4, 8192, 8192, ": its 8192x8192 pixels are more than the 480x272 screen"},
        {4, 4, 1, 100000, ": 1x100000 is no screen size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " claiming " +
                     std::to_string(c.claimed_width) + "x" + std::to_string(c.claimed_height));
        const std::string path = dir + "bound_" + tag + ".png";
        sim::ScreenImage image;
        image.Reset(c.width, c.height, 0x336699, sim::ScreenLayer::kDesktop);
        std::string error;
        ASSERT_TRUE(sim::tool::WritePng(path, image, &error)) << error;
        if (c.claimed_width != 0) {
            // The header chunk follows the 8-byte signature: length, "IHDR", width, height, ...
            std::ifstream in(path, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            PutBigEndian(&bytes, 16, c.claimed_width);
            PutBigEndian(&bytes, 20, c.claimed_height);
            PutBigEndian(&bytes, 29, ChunkCrc(bytes, 12, 29));
            std::ofstream(path, std::ios::binary) << bytes;
        }
        sim::ScreenImage read;
        const bool ok = sim::tool::ReadPng(path, 480, 272, &read, &error);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(read.width, c.width);
            EXPECT_EQ(read.pixels, image.pixels);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, "cannot read " + path + c.error);
        }
        std::remove(path.c_str());
    }
    // The screen check refuses it the same way, against the device's screen.
    const std::string name = "bound_" + tag + "_screen.png";
    sim::ScreenImage image;
    image.Reset(481, 272, 0, sim::ScreenLayer::kDesktop);
    std::string error;
    ASSERT_TRUE(sim::tool::WritePng(dir + name, image, &error)) << error;
    Runner runner(ProgramOptions());
    StepResult larger = RunLines(runner, {"expect screen matches " + name});
    ASSERT_TRUE(larger.expect);
    EXPECT_FALSE(larger.expect->held);
    EXPECT_TRUE(larger.expect->actual.starts_with("cannot read ") &&
                larger.expect->actual.ends_with(
                    name + ": its 481x272 pixels are more than the 480x272 screen"))
        << larger.expect->actual;
    std::remove((dir + name).c_str());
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

// Image files that are only counted: the screen they were given back as the reference.
class CountedImageFiles : public sim::ImageFiles {
  public:
    bool Write(const std::string&, const sim::ScreenImage& image, std::string*) const override {
        ++writes;
        kept = image;
        return true;
    }
    bool Read(const std::string&, int, int, sim::ScreenImage* image, std::string*) const override {
        ++reads;
        *image = kept;
        return true;
    }
    mutable int writes = 0;
    mutable int reads = 0;
    mutable sim::ScreenImage kept;
};

// A run reads and writes image files only through the files it was given; a run given none (a
// worker built without the image libraries) refuses a snapshot and a reference image with the
// reason, and never reports a comparison it did not make, while pixel checks still hold.
TEST(ScreenChecks, ImageFilesComeOnlyFromTheRunnersOwnerAndARunWithoutThemSaysSo) {
    for (const bool given : {true, false}) {
        SCOPED_TRACE(given ? "image files given" : "no image files");
        CountedImageFiles files;
        RunnerOptions options = ProgramOptions();
        options.images = given ? &files : nullptr;
        Runner runner(options);
        const StepResult snapshot = RunLines(runner, {"plug-in", "image", "snapshot shot.png"});
        const StepResult matches = RunLines(runner, {"expect screen matches shot.png"});
        const StepResult pixel = RunLines(runner, {"expect screen picture at 240 136"});
        ASSERT_TRUE(matches.expect && pixel.expect);
        EXPECT_TRUE(pixel.expect->held) << pixel.expect->actual;
        if (given) {
            EXPECT_EQ(snapshot.status, sim::tool::StepStatus::kDone) << snapshot.message;
            EXPECT_TRUE(matches.expect->held) << matches.expect->actual;
            EXPECT_EQ(files.writes, 1);
            EXPECT_EQ(files.reads, 1);
        } else {
            EXPECT_EQ(snapshot.status, sim::tool::StepStatus::kRejected);
            EXPECT_EQ(snapshot.message, std::string("snapshot: ") + sim::tool::kNoImageFiles);
            EXPECT_FALSE(matches.expect->held);
            EXPECT_EQ(matches.expect->actual, sim::tool::kNoImageFiles);
        }
    }
}

// The scenarios that must run where the screen is drawn as the simulator command draws it: those
// with image files or pixel checks, and no others.
TEST(ScreenChecks, AScenarioNeedsTheScreenToolExactlyWhenItLooksAtFilesOrPixels) {
    const struct {
        const char* text;
        bool needs;
    } cases[] = {
        {"plug-in\nimage\nexpect window shown\nexpect taskbar hidden\n", false},
        {"plug-in\nimage\nsnapshot shown.png\n", true},
        {"plug-in\nexpect screen matches ../docs/screens/picture.png\n", true},
        {"plug-in\nimage\nexpect screen window at 240 8\n", true},
        {"plug-in\ntogether\n  image\n  send POWERKEY_DETECT\nend\nexpect picture on\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const sim::tool::ParsedScenario parsed = sim::tool::ParseScenario(c.text);
        ASSERT_FALSE(parsed.error) << c.text;
        EXPECT_EQ(sim::tool::NeedsScreenTool(parsed.commands), c.needs) << c.text;
    }
}

}  // namespace
