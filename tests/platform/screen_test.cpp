// The device's screen as the window manager composes it: the desktop, the driver's picture, the
// windows in z-order from what each has drawn since it was shown, a message box on top.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/sim/harness.h"
#include "protocol/screen.h"
#include "tests/platform/sim_test_support.h"

namespace {

using sim::ScreenImage;
using sim::ScreenLayer;
using sim::ScreenRect;
using simtest::Agent;
using simtest::MakeWindow;

// Checks, pixel by pixel, what the simulated device shows on its 480 by 272 screen. The TestCard
// tests draw straight into an image and need no device. The Screen tests run two windows on an
// agent's thread: an action sets flags that the shared window behaviour reads while painting, the
// device settles, and the composed image is then sampled for layer and colour. Screen versions and
// a watcher callback show when the screen changed. The flags, the windows and the picture carry
// over from one action to the next, so steps depend on their order.
constexpr std::uint32_t kGrey = 0x808080;
constexpr int kGreyBrush = 2;  // the stock object number of GRAY_BRUSH

// The test card shows which way the camera's top is: its colour bars run from white at the
// camera's top left to blue at its top right, and the letter F stands at its bottom left. Each
// rotation must carry all three to the corners a quarter turn clockwise moves them to.
TEST(TestCard, TheCamerasCornersGoWhereTheRotationTurnsThem) {
    struct Corner {
        double x;  // fraction of the placed picture, from its left
        double y;  // from its top
    };
    struct Case {
        int rotation;
        int width;
        int height;
        Corner top_left;  // the camera's corners on the screen
        Corner top_right;
        Corner bottom_left;
    };
    // Rotation counts quarter turns clockwise, and odd turns swap width and height. With rotation
    // 1 the camera's top left lands at the screen picture's top right: the picture spans x 163 to
    // 317, so the sample is x = 163 + int(0.95 * 154) = 309, y = int(0.02 * 272) = 5.
    const Case cases[] = {
        {0, 480, 272, {0.02, 0.05}, {0.98, 0.05}, {0.03, 0.98}},
        {1, 272, 480, {0.95, 0.02}, {0.95, 0.98}, {0.02, 0.03}},
        {2, 480, 272, {0.98, 0.95}, {0.02, 0.95}, {0.97, 0.02}},
        {3, 272, 480, {0.05, 0.98}, {0.05, 0.02}, {0.98, 0.97}},
    };
    const ScreenRect screen{0, 0, 480, 272};
    for (const Case& c : cases) {
        SCOPED_TRACE("rotation " + std::to_string(c.rotation));
        ScreenImage image;
        image.Reset(480, 272, sim::kDesktopColour, ScreenLayer::kDesktop);
        sim::DrawTestCard(image, screen, c.width, c.height, c.rotation);
        const ScreenRect placed = sim::TestCardPlacement(screen, c.width, c.height);
        auto at = [&](Corner k) {
            // Fractions are of the placed picture, not the screen, so the same table works when
            // bars are left at the sides. Being below 1, they keep the sample inside the right and
            // bottom edges.
            return image.At(placed.left + static_cast<int>(k.x * placed.Width()),
                            placed.top + static_cast<int>(k.y * placed.Height()));
        };
        EXPECT_EQ(at(c.top_left), sim::kWhite);
        EXPECT_EQ(at(c.top_right), 0x0000FFu);
        EXPECT_EQ(at(c.bottom_left), sim::kBlack);  // the band around the F
        // The screen's centre lies inside the picture in both orientations, since the narrow one
        // still covers x 163 to 317.
        EXPECT_EQ(image.LayerAt(240, 136), ScreenLayer::kPicture);
    }
}

TEST(TestCard, APictureIsFittedWithItsAspectAndCentred) {
    struct Case {
        int width;
        int height;
        ScreenRect expected;
    };
    // The smaller of the two scales wins. For 272x480 that is 272/480, giving a width of 154 and a
    // left edge of (480 - 154) / 2 = 163. The 240x136 case shows that small pictures are enlarged,
    // here by two.
    const Case cases[] = {
        {480, 272, {0, 0, 480, 272}},
        {272, 480, {163, 0, 317, 272}},
        {240, 136, {0, 0, 480, 272}},
        {0, 480, {0, 0, 0, 0}},  // a configuration with no size shows nothing
    };
    for (const Case& c : cases) {
        const ScreenRect r = sim::TestCardPlacement(ScreenRect{0, 0, 480, 272}, c.width, c.height);
        EXPECT_EQ(r.left, c.expected.left) << c.width << "x" << c.height;
        EXPECT_EQ(r.top, c.expected.top) << c.width << "x" << c.height;
        EXPECT_EQ(r.right, c.expected.right) << c.width << "x" << c.height;
        EXPECT_EQ(r.bottom, c.expected.bottom) << c.width << "x" << c.height;
    }
}

// What each test window does: erase through the default handling, draw a text when painted.
struct Drawing {
    // While this is false the behaviour declines the erase and RecordingProc answers 1 without
    // drawing, so the window stays unpainted.
    std::atomic<bool> erases{false};
    std::atomic<bool> writes{false};
};

// Fixture with a full-screen white window and a smaller grey one, both created hidden. Tests steer
// what they draw through the two Drawing members and reach them only through Do once set up.
class Screen : public testing::Test {
  protected:
    void SetUp() override {
        simtest::WindowBehaviour() = [this](os::Window window, os::Uint message, os::WParam,
                                            os::LParam) -> std::optional<os::LResult> {
            // Every window other than front falls to back_drawing, the agent's control window
            // included.
            Drawing& d = window == front.load() ? front_drawing : back_drawing;
            if (message == os::WM_ERASEBKGND && d.erases.load()) {
                return os::DefWindowProcW(window, message, 0, 0);
            }
            if (message == os::WM_PAINT && d.writes.load()) {
                os::PaintStruct paint;
                os::Rect client;
                // BeginPaint sends the pending WM_ERASEBKGND back through this behaviour, so the
                // background is filled before the text is drawn.
                os::DeviceContext dc = os::BeginPaint(window, &paint);
                os::GetClientRect(window, &client);
                os::DrawTextW(dc, L"Hi", 2, &client, os::DT_CENTER);
                os::EndPaint(window, &paint);
                return 0;
            }
            // Hands the message back to RecordingProc, whose own WM_PAINT branch begins and ends
            // the paint without drawing.
            return std::nullopt;
        };
        // Start returns only after this setup has run and the thread pumps, so back and front are
        // set before a test body begins.
        agent.Start(device, "A", [this] {
            simtest::RegisterTestClass(L"Back");
            // Registered by hand because RegisterTestClass fixes the brush to white, and the two
            // windows must differ in colour.
            os::WndClass grey{};
            grey.lpfnWndProc = &simtest::RecordingProc;
            grey.hbrBackground = os::GetStockObject(kGreyBrush);
            grey.lpszClassName = L"Front";
            os::RegisterClassW(&grey);
            back = MakeWindow(L"Back", "back", simtest::kFullScreen);
            // Right and bottom are exclusive: the window covers x 100 to 199 and y 50 to 99.
            // Created after back, it stands above it.
            front = MakeWindow(L"Front", "front", os::Rect{100, 50, 200, 100});
        });
    }
    // The behaviour is a process-wide static that captures this fixture, so it must be emptied
    // before the members it reads are destroyed.
    void TearDown() override { simtest::WindowBehaviour() = nullptr; }

    // Runs the action on the windows' thread and lets it paint.
    void Do(const std::function<void()>& action) {
        // Run sends the action synchronously, so a reference to the caller's function suffices.
        // Painting comes later from the message pump, which is why the device must settle before
        // the screen is read.
        agent.Run(action);
        ASSERT_TRUE(device.Settle());
    }

    sim::Device device;
    Agent agent;
    std::atomic<os::Window> back{nullptr};
    std::atomic<os::Window> front{nullptr};
    Drawing back_drawing;
    Drawing front_drawing;
};

TEST_F(Screen, EachLayerShowsWhereNothingAboveItHasDrawn) {
    struct Point {
        int x;
        int y;
        ScreenLayer layer;
        std::uint32_t colour;  // 0xFF000000 for any colour
    };
    // The non-zero top byte keeps this marker apart from plain 0xRRGGBB colours.
    constexpr std::uint32_t kAny = 0xFF000000;
    struct Step {
        const char* what;
        std::function<void()> action;
        std::vector<Point> points;
    };
    const auto show = [](os::Window w) { os::ShowWindow(w, os::SW_SHOW); };
    // TRUE asks for an erase as well; without it the next paint would not send WM_ERASEBKGND.
    const auto repaint = [](os::Window w) { os::InvalidateRect(w, nullptr, os::TRUE); };
    // Steps build on one another: each starts with the windows, flags and z-order the previous one
    // left, so they cannot be reordered or run alone.
    const Step steps[] = {
        {"the bare device: the desktop and the taskbar",
         [] {},
         {{240, 100, ScreenLayer::kDesktop, sim::kDesktopColour},
          {5, 268, ScreenLayer::kTaskbar, kAny}}},
        {"a window that has drawn nothing lets what lies beneath show through",
         [&] { show(back.load()); },
         {{240, 100, ScreenLayer::kDesktop, sim::kDesktopColour},
          {5, 268, ScreenLayer::kTaskbar, kAny}}},
        {"an erase fills it with the class brush, over the taskbar",
         [&] {
             back_drawing.erases = true;
             repaint(back.load());
         },
         {{240, 100, ScreenLayer::kWindow, sim::kWhite},
          {5, 268, ScreenLayer::kWindow, sim::kWhite}}},
        {"drawn text stays above the erase, in black",
         [&] {
             // The text is centred across 480 pixels but starts at the top, so (233, 8) falls on a
             // stroke of the "H" just left of the middle, while (240, 100) is well below the text.
             back_drawing.writes = true;
             repaint(back.load());
         },
         {{233, 8, ScreenLayer::kWindow, sim::kBlack},
          {240, 100, ScreenLayer::kWindow, sim::kWhite}}},
        {"a window shown again has drawn nothing yet",
         [&] {
             // Both flags are cleared before the window is shown again; otherwise the paint that
             // follows would fill it white and hide whether the old picture was dropped.
             back_drawing.erases = false;
             back_drawing.writes = false;
             os::ShowWindow(back.load(), os::SW_HIDE);
             show(back.load());
         },
         {{240, 100, ScreenLayer::kDesktop, sim::kDesktopColour},
          {233, 8, ScreenLayer::kDesktop, sim::kDesktopColour}}},
        {"a window above covers only its own rectangle, in its own brush",
         [&] {
             // The points at x = 99 and x = 200 lie just outside the window's edges. They show the
             // desktop because back, though visible, has drawn nothing since it was shown.
             front_drawing.erases = true;
             show(front.load());
         },
         {{150, 75, ScreenLayer::kWindow, kGrey},
          {99, 75, ScreenLayer::kDesktop, sim::kDesktopColour},
          {200, 75, ScreenLayer::kDesktop, sim::kDesktopColour}}},
        {"the topmost layer is painted last",
         [&] {
             back_drawing.erases = true;
             // The two flags make the zero position and size ignored, so only the z-order changes
             // and back rises above front.
             os::SetWindowPos(back.load(), os::HWND_TOPMOST, 0, 0, 0, 0,
                              os::SWP_NOMOVE | os::SWP_NOSIZE);
             repaint(back.load());
         },
         {{150, 75, ScreenLayer::kWindow, sim::kWhite}}},
        {"a hidden window leaves what lies beneath",
         [&] { os::ShowWindow(back.load(), os::SW_HIDE); },
         {{150, 75, ScreenLayer::kWindow, kGrey},
          {240, 200, ScreenLayer::kDesktop, sim::kDesktopColour},
          {5, 268, ScreenLayer::kTaskbar, kAny}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Read after the previous step has settled, so a higher number later can only come from
        // this step.
        const std::uint64_t before = device.ScreenVersion();
        Do(step.action);
        const ScreenImage screen = device.Screen();
        ASSERT_EQ(screen.width, 480);
        ASSERT_EQ(screen.height, 272);
        for (const Point& p : step.points) {
            EXPECT_EQ(screen.LayerAt(p.x, p.y), p.layer)
                << p.x << " " << p.y << " shows the "
                << sim::ScreenLayerName(screen.LayerAt(p.x, p.y));
            if (p.colour != kAny) {
                EXPECT_EQ(screen.At(p.x, p.y), p.colour) << p.x << " " << p.y;
            }
        }
        // The first step changes nothing, so no rise in the version can be expected of it.
        if (std::string_view(step.what).starts_with("the bare")) {
            continue;
        }
        EXPECT_GT(device.ScreenVersion(), before) << "every change of the screen is counted";
    }
}

TEST_F(Screen, AMessageBoxIsOnTheScreenWhileItsCallLastsAndPixelsOnlyWhenWatched) {
    std::vector<ScreenLayer> centre;
    std::vector<std::uint64_t> times;
    // Nothing is composed while nobody watches: the version counts, the watcher sees nothing.
    const std::uint64_t before = device.ScreenVersion();
    Do([] { os::MessageBoxW(nullptr, L"Already running", nullptr, os::MB_OK); });
    // One change for the box appearing and one for it going away.
    EXPECT_EQ(device.ScreenVersion(), before + 2);
    // The callback holds references to this test's local vectors, so it must be removed before
    // they go out of scope.
    device.WatchScreen([&](std::uint64_t t_ms, const ScreenImage& screen) {
        centre.push_back(screen.LayerAt(240, 136));
        times.push_back(t_ms);
    });
    Do([] { os::MessageBoxW(nullptr, L"Already running", nullptr, os::MB_OK); });
    device.WatchScreen(nullptr);
    // Run after the watcher is removed: were it still called, the lists would hold four entries
    // instead of two.
    Do([] { os::MessageBoxW(nullptr, L"Already running", nullptr, os::MB_OK); });
    EXPECT_EQ(centre, (std::vector<ScreenLayer>{ScreenLayer::kDialog, ScreenLayer::kDesktop}));
    // Asserted rather than expected, because the next check indexes both entries.
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0], times[1]) << "the box answers at once";
    // The screen can still be read on request with no watcher set, and the box has left nothing
    // behind.
    EXPECT_EQ(device.Screen().LayerAt(240, 136), ScreenLayer::kDesktop);
}

}  // namespace
