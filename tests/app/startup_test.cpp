// Start-up of the camera viewer on the device: the single instance, the hidden full-screen window,
// the taskbar, the first camera start and every way start-up can fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/os.h"
#include "protocol/faults.h"
#include "resources/resource.h"
#include "resources/string_table.h"
#include "tests/app/viewer_fixture.h"

namespace viewer_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const wchar_t* kInstanceMutexName = L"ZeltavoInstance";

std::vector<std::string> Without(std::vector<std::string> lines, const std::string& line) {
    lines.erase(std::remove(lines.begin(), lines.end(), line), lines.end());
    return lines;
}

struct NormalStartCase {
    const char* name;
    int screen_width;
    int screen_height;
    bool taskbar;
};

void PrintTo(const NormalStartCase& c, std::ostream* out) {
    *out << c.name;
}

class NormalStart : public Viewer, public ::testing::WithParamInterface<NormalStartCase> {};

// Whatever the screen and whether or not the shell has a taskbar, the window covers the screen
// but waits hidden, and the driver is started with the picture geometry it always gets.
TEST_P(NormalStart, HidesWindowAndTaskbarAndStartsThePicture) {
    const NormalStartCase& c = GetParam();
    Boot({.screen_width = c.screen_width, .screen_height = c.screen_height, .taskbar = c.taskbar});

    std::vector<std::string> expected = {"window hidden",
                                         "window shown",
                                         "taskbar hidden",
                                         "window hidden",
                                         "STOP mode 1 reason 2",
                                         "INIT wasRunning 0",
                                         "CONFIG 480x272 rotation 0",
                                         "START"};
    if (!c.taskbar) {
        expected = Without(expected, "taskbar hidden");
    }
    EXPECT_THAT(StorySince(0, kScreenKinds), ElementsAreArray(expected));

    const sim::WindowView window = Device().MainWindowView();
    EXPECT_TRUE(window.exists);
    EXPECT_FALSE(window.visible);
    EXPECT_EQ(window.x, 0);
    EXPECT_EQ(window.y, 0);
    EXPECT_EQ(window.width, c.screen_width);
    EXPECT_EQ(window.height, c.screen_height);
    EXPECT_FALSE(Device().TaskbarVisible());

    const std::vector<Command> commands = CommandsSince(0);
    ASSERT_EQ(commands.size(), 4u);
    for (const Command& command : {commands[2], commands[3]}) {
        EXPECT_EQ(command.config.active, 1) << command.name;
        EXPECT_THAT(command.config.level, ElementsAre(0, 128, 128, 128)) << command.name;
        EXPECT_EQ(command.config.mode, 2) << command.name;
        EXPECT_EQ(command.config.option, 0) << command.name;
        EXPECT_EQ(command.config.width, 480) << command.name;
        EXPECT_EQ(command.config.height, 272) << command.name;
    }
    EXPECT_EQ(Driver().Path(), sim::CapturePath::kShowing);

    // The power monitor thread writes its first line whenever it first runs; the window thread's
    // own lines come in the order start-up takes.
    EXPECT_THAT(
        Without(DebugSince(0), "CAM_PowMonitorThread\r\n"),
        ElementsAre(
            "----- WinMain InitCamera() --------\r\n", "CAMERA_InitSigChangeThread!!\n\r",
            "CAMERA_InitPowerMonitorThread ok!!\n\r", "CameraPinRunStart -- 1: err code: 1 \r\n",
            "CameraPinRunStart -- 2: begin init \r\n", "CameraPinRunStart -- 2: err code: 1 \r\n",
            "InitCamera -- GetLastErr: 0 \r\n", "CameraPinRunStart OK, show video now \r\n",
            "CameraPinRunStart -- 4: begin config & start \r\n",
            "CameraPinRunStart -- 4: err code: 1 \r\n",
            "CameraPinRunStart -- 4: begin config & start \r\n",
            "CameraPinRunStart -- 4: err code: 1 \r\n", "InitCamera OK! \r\n"));

    // The device, all five events (the resume event only held), both monitor threads and the
    // instance marker stay open while the program runs.
    EXPECT_EQ(Device().OpenHandles(sim::ObjectKind::kDevice), 1u);
    EXPECT_EQ(Device().OpenHandles(sim::ObjectKind::kEvent), 5u);
    EXPECT_EQ(Device().OpenHandles(sim::ObjectKind::kThread), 2u);
    EXPECT_EQ(Device().OpenHandles(sim::ObjectKind::kMutex), 1u);
    EXPECT_EQ(Device().LiveThreads(), 3u);
    EXPECT_FALSE(Device().Exited());
}

INSTANTIATE_TEST_SUITE_P(Screens, NormalStart,
                         ::testing::Values(NormalStartCase{"DeviceScreen", 480, 272, true},
                                           NormalStartCase{"LargerScreen", 800, 480, true},
                                           NormalStartCase{"NoTaskbar", 480, 272, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StartFailureCase {
    const char* name;
    bool capture_driver;
    sim::Op op;
    std::uint32_t call;  // Which call of `op` fails; 0 for none.
    std::vector<std::string> lines;
};

void PrintTo(const StartFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class StartFailure : public Viewer, public ::testing::WithParamInterface<StartFailureCase> {};

// A camera that cannot be started at all ends the program cleanly: the reason is logged, nothing
// reaches the driver, every camera resource is released and the taskbar is given back.
TEST_P(StartFailure, LogsReleasesEverythingAndExitsWithZero) {
    const StartFailureCase& c = GetParam();
    Boot({.capture_driver = c.capture_driver}, [&c](sim::Device& device) {
        if (c.call != 0) {
            device.FailCall(c.op, c.call, os::ERROR_NOT_ENOUGH_MEMORY);
        }
    });

    std::vector<std::string> expected = {"----- WinMain InitCamera() --------\r\n"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back("InitCamera failed \r\n");
    // A monitor thread that was started before the failure may write its first line meanwhile,
    // and, told to stop, its last: the window thread waits for the shell while it hides the
    // taskbar and handles the activation the shell's answer brings, and any thread may run then.
    EXPECT_THAT(Without(Without(DebugSince(0), "CAM_PowMonitorThread\r\n"),
                        "***ERR: CAM_PowMonitorThread  exit!!***\n\r"),
                ElementsAreArray(expected));

    EXPECT_THAT(CommandNamesSince(0), IsEmpty());
    EXPECT_THAT(StorySince(0, {sim::TraceKind::kTaskbar}),
                ElementsAre("taskbar hidden", "taskbar shown"));
    EXPECT_TRUE(Device().TaskbarVisible());
    EXPECT_FALSE(Device().MainWindowView().visible);
    EXPECT_TRUE(Device().Exited());
    EXPECT_EQ(Device().ExitCode(), 0);
    EXPECT_EQ(Device().OpenHandles(sim::ObjectKind::kDevice), 0u);
    EXPECT_EQ(Device().OpenHandles(sim::ObjectKind::kEvent), 0u);
    EXPECT_EQ(Device().OpenHandles(sim::ObjectKind::kThread), 0u);
}

const std::string kInitError = "InitCamera Error! \r\n";

INSTANTIATE_TEST_SUITE_P(
    Causes, StartFailure,
    ::testing::Values(
        StartFailureCase{"DriverAbsent",
                         false,
                         sim::Op::kCreateFileW,
                         0,
                         {"[CAMERA] Fail to create MSDK \r\n", kInitError}},
        StartFailureCase{"DeviceRefusesToOpen",
                         true,
                         sim::Op::kCreateFileW,
                         1,
                         {"[CAMERA] Fail to create MSDK \r\n", kInitError}},
        StartFailureCase{"LossImageEvent",
                         true,
                         sim::Op::kCreateEventW,
                         1,
                         {"[CAMERA] Fail to create CAMERA loss image event \r\n", kInitError}},
        StartFailureCase{"GetImageEvent",
                         true,
                         sim::Op::kCreateEventW,
                         2,
                         {"[CAMERA] Fail to create CAMERA get image event \r\n", kInitError}},
        StartFailureCase{"PlugInEvent",
                         true,
                         sim::Op::kCreateEventW,
                         3,
                         {"[CAMERA] Fail to create SENSOR Plug in event \r\n", kInitError}},
        StartFailureCase{"ResumeEvent",
                         true,
                         sim::Op::kCreateEventW,
                         4,
                         {"[SENSOR] Fail to create SENSOR resume event \r\n"}},
        StartFailureCase{"PlugOutEvent",
                         true,
                         sim::Op::kCreateEventW,
                         5,
                         {"[CAMERA] Fail to create SENSOR Plug out event \r\n", kInitError}},
        StartFailureCase{"DriverEventThread",
                         true,
                         sim::Op::kCreateThread,
                         1,
                         {"[CAMERA] Fail to create CAMERA loss image thread \r\n",
                          "[CAMERA] Fail to init CAMERA loss image thread \r\n", kInitError}},
        StartFailureCase{"DriverEventThreadPriority",
                         true,
                         sim::Op::kCeSetThreadPriority,
                         1,
                         {"[CAMERA] Fail to set CAMERA loss image thread priority as 101 \r\n",
                          "[CAMERA] Fail to init CAMERA loss image thread \r\n", kInitError}},
        StartFailureCase{"PowerMonitorThread",
                         true,
                         sim::Op::kCreateThread,
                         2,
                         {"CAMERA_InitSigChangeThread!!\n\r",
                          "[CAMERA] Fail to create CAMERA pow monitor thread \r\n",
                          "[CAMERA] Fail to init CAMERA Pow monitor thread \r\n", kInitError}},
        StartFailureCase{"PowerMonitorThreadPriority",
                         true,
                         sim::Op::kCeSetThreadPriority,
                         2,
                         {"CAMERA_InitSigChangeThread!!\n\r",
                          "[CAMERA] Fail to set CAMERA power monitor thread priority as 101 \r\n",
                          "[CAMERA] Fail to init CAMERA Pow monitor thread \r\n", kInitError}}),
    [](const auto& info) { return std::string(info.param.name); });

// A driver that refuses to initialise does not stop the program: the driver is left stopped and
// the program runs on, waiting for the camera.
TEST_F(Viewer, RefusedInitAtStartUpLeavesTheDriverStopped) {
    Boot({}, [](sim::Device& device) { device.Driver().Refuse(sim::kCameraInit, 1); });

    EXPECT_THAT(
        StorySince(0, {sim::TraceKind::kRequest}),
        ElementsAre("STOP mode 1 reason 2", "INIT wasRunning 0 refused", "STOP mode 1 reason 3"));
    const std::vector<std::string> lines = DebugSince(0);
    EXPECT_THAT(lines, Contains("CameraPinRunStart -- 2: err code: 0 \r\n"));
    EXPECT_THAT(lines, Contains("CameraPinRunStart FAILED, exit now \r\n"));
    EXPECT_THAT(lines, Contains("InitCamera OK! \r\n"));
    EXPECT_THAT(lines, Not(Contains("InitCamera failed \r\n")));
    EXPECT_FALSE(Device().Exited());
    EXPECT_EQ(Driver().Path(), sim::CapturePath::kStopped);

    // The camera start counted all the same: the next initialisation says it was running.
    const std::size_t mark = Mark();
    PostToWindow(WM_HAS_SIG_SHOW);
    EXPECT_THAT(StorySince(mark, {sim::TraceKind::kRequest}),
                ElementsAre("STOP mode 1 reason 2", "INIT wasRunning 1",
                            "CONFIG 480x272 rotation 0", "START"));
}

// A second copy only says so; it creates no window, leaves the taskbar and the driver alone and
// ends with 0, so the running instance is not disturbed.
TEST_F(Viewer, SecondCopyRefusesToStart) {
    Boot({}, [](sim::Device& device) { device.HoldMutex(kInstanceMutexName); });

    EXPECT_THAT(StorySince(0, {sim::TraceKind::kMessageBox}),
                ElementsAre("message box Zeltavo.exe is already running!"));
    const std::vector<sim::TraceEntry> trace = Since(0);
    const auto box = std::find_if(trace.begin(), trace.end(), [](const sim::TraceEntry& e) {
        return e.kind == sim::TraceKind::kMessageBox;
    });
    ASSERT_NE(box, trace.end());
    EXPECT_FALSE(box->flag) << "the message box must have the platform's default caption";

    EXPECT_TRUE(Device().Exited());
    EXPECT_EQ(Device().ExitCode(), 0);
    EXPECT_FALSE(Device().MainWindowView().exists);
    EXPECT_THAT(StorySince(0, kScreenKinds), IsEmpty());
    EXPECT_TRUE(Device().TaskbarVisible());
    EXPECT_THAT(DebugSince(0), IsEmpty());
    EXPECT_EQ(Device().OpenHandles(sim::ObjectKind::kDevice), 0u);
}

// Without the instance marker the program cannot tell whether another copy runs, and it goes on
// as the first one.
TEST_F(Viewer, UncreatableInstanceMutexStartsAsFirstInstance) {
    Boot({}, [](sim::Device& device) {
        device.FailNext(sim::Op::kCreateMutexW, 1, os::ERROR_NOT_ENOUGH_MEMORY);
    });

    EXPECT_THAT(StorySince(0, {sim::TraceKind::kMessageBox}), IsEmpty());
    EXPECT_THAT(CommandNamesSince(0), ElementsAre("STOP", "INIT", "CONFIG", "START"));
    EXPECT_TRUE(Device().MainWindowView().exists);
    EXPECT_FALSE(Device().TaskbarVisible());
    EXPECT_FALSE(Device().Exited());
}

// Other programs find the viewer by its window's class and title, both from the string table.
TEST_F(Viewer, AnotherProgramFindsTheViewerByItsClassAndTitle) {
    Boot();
    const wchar_t* class_name = FindStringResource(IDC_ZELTAVO);
    const wchar_t* title = FindStringResource(IDS_APP_TITLE);
    ASSERT_NE(class_name, nullptr);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(std::wstring(class_name), L"Zeltavo");
    EXPECT_EQ(std::wstring(title), L"Zeltavo");
    ASSERT_NE(Device().MainWindow(), nullptr);
    EXPECT_EQ(os::FindWindowW(class_name, title), Device().MainWindow());
    EXPECT_EQ(os::FindWindowW(class_name, nullptr), Device().MainWindow());
    EXPECT_EQ(os::FindWindowW(nullptr, title), Device().MainWindow());
    EXPECT_EQ(os::FindWindowW(class_name, L"Zeltavo Viewer"), nullptr);
    EXPECT_EQ(os::FindWindowW(L"ZeltavoClass", title), nullptr);
}

// A window that cannot be created ends the program before the taskbar or the driver is touched.
TEST_F(Viewer, UncreatableWindowExitsQuietly) {
    Boot({}, [](sim::Device& device) {
        device.FailNext(sim::Op::kCreateWindowExW, 1, os::ERROR_NOT_ENOUGH_MEMORY);
    });

    EXPECT_TRUE(Device().Exited());
    EXPECT_EQ(Device().ExitCode(), 0);
    EXPECT_THAT(StorySince(0, {sim::TraceKind::kMessageBox, sim::TraceKind::kTaskbar,
                               sim::TraceKind::kRequest}),
                IsEmpty());
    EXPECT_TRUE(Device().TaskbarVisible());
}

}  // namespace
}  // namespace viewer_test
