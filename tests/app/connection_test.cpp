// One camera connection end to end, as the device shows it: from plugging the camera in to the
// loss of its picture, across a system suspend and resume, and under the real-time scheduler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/messages.h"
#include "platform/os.h"
#include "tests/app/viewer_fixture.h"

namespace viewer_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct ShellCase {
    const char* name;
    bool taskbar;
};

void PrintTo(const ShellCase& c, std::ostream* out) {
    *out << c.name;
}

class CameraConnection : public Viewer, public ::testing::WithParamInterface<ShellCase> {};

// A camera is plugged into a device whose viewer runs without one, its picture locks, a tap turns
// it and then the picture is lost. Without a taskbar everything goes on the same, only the
// taskbar never changes.
TEST_P(CameraConnection, FromPlugInToLostPicture) {
    Boot({.taskbar = GetParam().taskbar});
    // Start-up started the driver; the camera that was not there is reported unplugged, which
    // leaves the driver stopped, as a camera plugged in later finds it.
    PlugOut();

    const std::size_t mark = Mark();
    PlugIn();
    const std::size_t locked = Mark();
    PictureLocked();
    ASSERT_FALSE(Device().MainWindowView().foreground);
    TapScreen();
    PictureLost();

    std::vector<std::string> expected = {
        // Plugged in: the driver is prepared and left stopped.
        "STOP mode 1 reason 2", "INIT wasRunning 0", "STOP mode 1 reason 3",
        // The picture: the window takes the screen, then the picture is started.
        "taskbar hidden", "window shown", "window shown topmost", "STOP mode 1 reason 2",
        "INIT wasRunning 1", "CONFIG 480x272 rotation 0", "START", "broadcast SHOW_NOTIFY",
        // The tap turns it a quarter turn clockwise.
        "STOP mode 1 reason 2", "INIT wasRunning 1", "CONFIG 272x480 rotation 1", "START",
        // The picture is lost: stopped, others told, the screen given back.
        // The window keeps its topmost layer while hidden.
        "STOP mode 1 reason 0", "broadcast HIDE_NOTIFY", "window hidden topmost", "taskbar shown"};
    if (!GetParam().taskbar) {
        std::erase_if(expected, [](const std::string& s) { return s.starts_with("taskbar"); });
    }
    EXPECT_THAT(StorySince(mark, kScreenKinds), ElementsAreArray(expected));

    // The full start of the picture carries the whole configuration the driver needs.
    const std::vector<Command> start = CommandsSince(locked);
    ASSERT_GE(start.size(), 4u);
    for (const Command& command : {start[2], start[3]}) {
        EXPECT_EQ(command.config.active, 1) << command.name;
        EXPECT_THAT(command.config.level, ElementsAre(0, 128, 128, 128)) << command.name;
        EXPECT_EQ(command.config.mode, 2) << command.name;
        EXPECT_EQ(command.config.rotation, 0) << command.name;
    }

    // The driver event thread reports each signal after the window has handled it.
    const std::vector<std::string> lines = DebugSince(mark);
    const std::vector<std::string> signal_lines = [&] {
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            if (line.starts_with("***CAMERA")) {
                found.push_back(line);
            }
        }
        return found;
    }();
    EXPECT_THAT(
        signal_lines,
        ElementsAre("***CAMERA plug in event!!***\n\r", "***CAMERA get image event!! ***\n\r",
                    "***CAMERA get image event!! ***\n\r", "***CAMERA loss image event!! ***\n\r"));

    // Every request the driver saw was whole and well formed.
    for (std::uint32_t i = 0; i < Device().RequestCount(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const sim::RequestRecord record = Device().Request(i);
        EXPECT_EQ(record.code, sim::kCameraControlCode);
        EXPECT_EQ(record.input_length, sim::kCameraRequestBytes);
        EXPECT_FALSE(record.has_output);
        const sim::CameraRequestView request = sim::DecodeCameraRequest(record.bytes);
        EXPECT_EQ(request.channel, 0u);
        EXPECT_EQ(request.payloadLength, sim::kCameraConfigBytes);
        EXPECT_TRUE(request.reserved_zero);
        EXPECT_TRUE(request.config.reserved_zero);
    }
    EXPECT_FALSE(Device().MainWindowView().visible);
    EXPECT_EQ(Device().TaskbarVisible(), GetParam().taskbar);
    EXPECT_EQ(Driver().Path(), sim::CapturePath::kStopped);
}

INSTANTIATE_TEST_SUITE_P(Shells, CameraConnection,
                         ::testing::Values(ShellCase{"WithTaskbar", true},
                                           ShellCase{"WithoutTaskbar", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Right after start-up the driver runs already, so a plug-in finds nothing to prepare.
TEST_F(Viewer, PlugInRightAfterStartUpSendsNothing) {
    Boot();
    const std::size_t mark = Mark();
    PlugIn();
    EXPECT_THAT(CommandNamesSince(mark), IsEmpty());
    EXPECT_THAT(DebugSince(mark), ElementsAre("----- WM_VIDEO_PLUG_IN InitCamera() --------\r\n",
                                              "InitCamera, already initialized, return now! \r\n",
                                              "***CAMERA plug in event!!***\n\r"));
}

struct SleepCase {
    const char* name;
    bool power_off;
};

void PrintTo(const SleepCase& c, std::ostream* out) {
    *out << c.name;
}

class SuspendResume : public Viewer, public ::testing::WithParamInterface<SleepCase> {};

// While the system sleeps every camera signal is dropped and the driver gets nothing. A second
// after the resume the camera is reopened as if just plugged in, and the next picture starts it
// again on the screen.
TEST_P(SuspendResume, DropsSignalsThenReopensTheCameraAfterOneSecond) {
    Boot();
    ShowPicture();

    std::size_t mark = Mark();
    if (GetParam().power_off) {
        Device().PowerOff();
    } else {
        Device().Suspend();
    }
    Settle();
    EXPECT_THAT(DebugSince(mark), ElementsAre("Received suspend message, turn off 5150. \r\n"));
    EXPECT_THAT(CommandNamesSince(mark), IsEmpty());

    mark = Mark();
    PictureLost();
    PlugOut();
    PlugIn();
    PictureLocked();
    // A picture message that reaches the window while suspended changes nothing either.
    SendToWindow(WM_VIDEO_GET_IMAGE);
    EXPECT_THAT(DebugSince(mark), IsEmpty());
    EXPECT_THAT(StorySince(mark, kScreenKinds), IsEmpty());

    mark = Mark();
    const std::uint64_t resumed_ms = Device().NowMs();
    Device().Resume();
    Device().Advance(999);
    EXPECT_THAT(DebugSince(mark), IsEmpty());
    EXPECT_THAT(CommandNamesSince(mark), IsEmpty());
    Settle();
    const std::vector<sim::TraceEntry> trace = Since(mark);
    const sim::TraceEntry* reopen = nullptr;
    for (const sim::TraceEntry& entry : trace) {
        if (entry.kind == sim::TraceKind::kDebug &&
            entry.text == "Resume ReOpen Camera now. \r\n") {
            reopen = &entry;
            break;
        }
    }
    ASSERT_NE(reopen, nullptr);
    EXPECT_EQ(reopen->t_ms - resumed_ms, 1000u);
    // The suspend and the resume both forget that the camera was started.
    EXPECT_THAT(StorySince(mark, kScreenKinds),
                ElementsAre("STOP mode 1 reason 2", "INIT wasRunning 0", "STOP mode 1 reason 3"));

    // The window stayed on the screen through the suspend; the picture comes back to it.
    mark = Mark();
    PictureLocked();
    EXPECT_THAT(StorySince(mark, kScreenKinds),
                ElementsAre("STOP mode 1 reason 2", "INIT wasRunning 1",
                            "CONFIG 480x272 rotation 0", "START", "broadcast SHOW_NOTIFY"));
    EXPECT_TRUE(Device().MainWindowView().visible);
    EXPECT_TRUE(Device().MainWindowView().topmost);
    EXPECT_EQ(Driver().Path(), sim::CapturePath::kShowing);
}

INSTANTIATE_TEST_SUITE_P(Notices, SuspendResume,
                         ::testing::Values(SleepCase{"Suspend", false},
                                           SleepCase{"PowerOff", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A suspend announced while the picture is being started wins: the camera stays suspended, and
// the start is not counted, so the next driver initialisation does not claim the camera ran.
TEST_F(Viewer, SuspendDuringPictureStartKeepsTheCameraSuspended) {
    Boot();
    ShowPicture();
    PictureLost();
    // The power manager's notice arrives while the driver starts the picture, and the window
    // thread is held inside that call long enough for the power monitor to act on it.
    Driver().DuringNext(sim::kCameraStart, [this] {
        Device().Suspend();
        os::Sleep(1);
    });
    std::size_t mark = Mark();
    PictureLocked();
    ASSERT_THAT(CommandNamesSince(mark), ElementsAre("STOP", "INIT", "CONFIG", "START"));
    ASSERT_THAT(DebugSince(mark), Contains("Received suspend message, turn off 5150. \r\n"));

    mark = Mark();
    PictureLost();
    EXPECT_THAT(CommandNamesSince(mark), IsEmpty()) << "signals must be dropped while suspended";

    // A turn restarts the driver whatever it was doing; after the next loss the picture's own
    // start shows whether the raced start was counted.
    TapScreen();
    PictureLost();
    mark = Mark();
    PictureLocked();
    EXPECT_THAT(StorySince(mark, {sim::TraceKind::kRequest}),
                ElementsAre("STOP mode 1 reason 2", "INIT wasRunning 0",
                            "CONFIG 480x272 rotation 0", "START"));
}

// The same program runs on free-running threads and the host's clock.
TEST_F(Viewer, RunsEndToEndInRealTime) {
    Boot({.scheduler = sim::Scheduler::kRealTime});
    EXPECT_FALSE(Device().MainWindowView().visible);
    EXPECT_THAT(CommandNamesSince(0), ElementsAre("STOP", "INIT", "CONFIG", "START"));

    PlugIn();
    PictureLocked();
    EXPECT_TRUE(Device().MainWindowView().visible);
    EXPECT_TRUE(Device().MainWindowView().topmost);
    EXPECT_FALSE(Device().TaskbarVisible());

    SendToWindow(WM_VIDEO_EXIT_REQUEST);
    EXPECT_TRUE(Device().Exited());
    EXPECT_EQ(Device().ExitCode(), 0);
    EXPECT_TRUE(Device().TaskbarVisible());
    EXPECT_EQ(Device().OpenHandles(sim::ObjectKind::kDevice), 0u);
}

}  // namespace
}  // namespace viewer_test
