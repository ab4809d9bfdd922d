// The power monitor thread: which notifications mean a suspend, the resume and its delay, the
// queue and subscription it sets up, and how it ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/messages.h"
#include "monitor/monitor.h"
#include "platform/os.h"
#include "platform/sim/devices/capture_driver.h"
#include "platform/sim/harness.h"
#include "platform/sim/trace.h"
#include "protocol/faults.h"
#include "recording_window.h"

namespace {

using monitor_test::EntriesOf;
using monitor_test::ReceivedMessages;
using monitor_test::Story;
using monitor_test::WindowNote;

const std::string kStarterLine = "CAMERA_InitPowerMonitorThread ok!!\n\r";
const std::string kThreadLine = "CAM_PowMonitorThread\r\n";
const std::string kSuspendLine = "Received suspend message, turn off 5150. \r\n";
const std::string kResumeLine = "Resume ReOpen Camera now. \r\n";
const std::string kReadErrorLine = "CAM ReadMsgQueue: ERROR!\r\n";
const std::string kExitLine = "***ERR: CAM_PowMonitorThread  exit!!***\n\r";

std::vector<std::uint8_t> Record(os::Dword message, os::Dword flags, std::u16string_view name) {
    return sim::Device::PowerRecord(message, flags, name);
}

// The first bytes of a record in the power manager's layout, as a shorter write would leave.
std::vector<std::uint8_t> Truncated(std::vector<std::uint8_t> record, std::size_t bytes) {
    record.resize(bytes);
    return record;
}

class PowerMonitorThread : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(monitor_test::StartRecordingWindow(device_), nullptr);
        // A camera that is running, as it is when the system goes to sleep.
        appState.cameraState = CAM_RUNNING;
        appState.cameraOn = 1;
        appState.showOnImage = 0;
    }

    void StartThread() {
        ASSERT_EQ(CAMERA_InitPowerMonitorThread(), os::TRUE);
        ASSERT_TRUE(device_.Settle());
    }

    void Settle() { ASSERT_TRUE(device_.Settle()); }

    std::vector<std::string> StorySince(std::size_t mark) const {
        return Story(device_.TraceSince(mark));
    }

    // Whether the power manager handed the last record to a subscriber's queue.
    bool LastRecordDelivered() const {
        auto power = EntriesOf(device_.Trace(), sim::TraceKind::kPower);
        return !power.empty() && power.back().flag;
    }

    std::size_t ThreadsEnded(std::size_t mark) const {
        std::size_t ended = 0;
        for (const sim::TraceEntry& e :
             EntriesOf(device_.TraceSince(mark), sim::TraceKind::kThread)) {
            ended += e.text == "end" ? 1 : 0;
        }
        return ended;
    }

    sim::Device device_;
};

struct RecordCase {
    const char* name;
    std::vector<std::uint8_t> record;
    bool suspends;
};

std::ostream& operator<<(std::ostream& out, const RecordCase& c) {
    return out << c.name;
}

const RecordCase kRecordCases[] = {
    {"Suspend", Record(os::PBT_TRANSITION, os::POWER_STATE_SUSPEND, u"suspend"), true},
    {"Off", Record(os::PBT_TRANSITION, os::POWER_STATE_OFF, u"off"), true},
    {"SmallestRecord", Record(os::PBT_TRANSITION, os::POWER_STATE_SUSPEND, u""), true},
    // Only a transition whose flags are exactly one of the two states is a suspend.
    {"SuspendWithOffBit",
     Record(os::PBT_TRANSITION, os::POWER_STATE_SUSPEND | os::POWER_STATE_OFF, u"suspend"), false},
    {"SuspendWithCriticalBit",
     Record(os::PBT_TRANSITION, os::POWER_STATE_SUSPEND | os::POWER_STATE_CRITICAL, u"suspend"),
     false},
    {"SuspendWithLowestBit", Record(os::PBT_TRANSITION, os::POWER_STATE_SUSPEND | 0x1, u"suspend"),
     false},
    {"OffWithResetBit",
     Record(os::PBT_TRANSITION, os::POWER_STATE_OFF | os::POWER_STATE_RESET, u"off"), false},
    {"On", Record(os::PBT_TRANSITION, os::POWER_STATE_ON, u"on"), false},
    {"Idle", Record(os::PBT_TRANSITION, os::POWER_STATE_IDLE, u"idle"), false},
    {"NoFlags", Record(os::PBT_TRANSITION, 0, u""), false},
    // A message that is neither kind alone is neither a suspend nor a resume.
    {"TransitionAndResumeAtOnce",
     Record(os::PBT_TRANSITION | os::PBT_RESUME, os::POWER_STATE_SUSPEND, u"suspend"), false},
    // Records shorter than the smallest notification are ignored, whatever they begin with.
    {"FifteenBytes", Truncated(Record(os::PBT_TRANSITION, os::POWER_STATE_SUSPEND, u""), 15),
     false},
    {"TwelveBytes", Truncated(Record(os::PBT_TRANSITION, os::POWER_STATE_SUSPEND, u""), 12), false},
    {"EightBytes", Truncated(Record(os::PBT_TRANSITION, os::POWER_STATE_OFF, u""), 8), false},
    {"ShortResume", Truncated(Record(os::PBT_RESUME, 0, u""), 12), false},
};

class PowerNotification : public PowerMonitorThread,
                          public ::testing::WithParamInterface<RecordCase> {};

TEST_P(PowerNotification, OnlyAnExactSuspendOrOffMarksTheCameraSuspended) {
    const RecordCase& c = GetParam();
    StartThread();
    const std::size_t mark = device_.TraceSize();

    device_.DeliverPowerRecord(c.record);
    Settle();

    ASSERT_TRUE(LastRecordDelivered());
    if (c.suspends) {
        EXPECT_EQ(StorySince(mark),
                  (std::vector<std::string>{kSuspendLine,
                                            WindowNote(WM_VIDEO_SUSPEND, 0, CAM_SUSPENDED, 0)}));
        EXPECT_EQ(appState.cameraState.load(), CAM_SUSPENDED);
        EXPECT_EQ(appState.cameraOn.load(), 0);
        const auto received = ReceivedMessages();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].wParam, 0u);
        EXPECT_EQ(received[0].lParam, 0);
    } else {
        EXPECT_EQ(StorySince(mark), std::vector<std::string>{});
        EXPECT_EQ(appState.cameraState.load(), CAM_RUNNING);
        EXPECT_EQ(appState.cameraOn.load(), 1);
        EXPECT_TRUE(ReceivedMessages().empty());
    }
    EXPECT_EQ(appState.showOnImage.load(), 0);
    // Whatever the record was, the thread reads the next one.
    EXPECT_EQ(device_.Calls(sim::Op::kReadMsgQueue), 2u);
}

INSTANTIATE_TEST_SUITE_P(Table, PowerNotification, ::testing::ValuesIn(kRecordCases),
                         [](const ::testing::TestParamInfo<RecordCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(PowerMonitorThread, ResumeWaitsASecondThenReopensTheCameraAsIfPluggedIn) {
    StartThread();
    const std::size_t mark = device_.TraceSize();
    const std::uint64_t resumed_ms = device_.NowMs();

    device_.Resume();
    device_.Advance(999);

    // The camera is no longer on from the moment the resume arrives; nothing else has happened.
    EXPECT_EQ(appState.cameraOn.load(), 0);
    EXPECT_EQ(appState.cameraState.load(), CAM_RUNNING);
    EXPECT_EQ(appState.showOnImage.load(), 0);
    EXPECT_EQ(StorySince(mark), std::vector<std::string>{});

    Settle();

    EXPECT_EQ(StorySince(mark), (std::vector<std::string>{
                                    kResumeLine, WindowNote(WM_VIDEO_PLUG_IN, 1, CAM_STOPPED, 0)}));
    for (const sim::TraceEntry& e : EntriesOf(device_.TraceSince(mark), sim::TraceKind::kDebug)) {
        EXPECT_EQ(e.t_ms, resumed_ms + 1000);
    }
    const auto received = ReceivedMessages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].t_ms, resumed_ms + 1000);
    EXPECT_EQ(received[0].wParam, 0u);
    EXPECT_EQ(received[0].lParam, 0);
    EXPECT_EQ(appState.cameraState.load(), CAM_STOPPED);
    EXPECT_EQ(appState.showOnImage.load(), 1);
    EXPECT_EQ(device_.Calls(sim::Op::kReadMsgQueue), 2u);
}

TEST_F(PowerMonitorThread, ReadsFromAQueueOfItsOwnSubscribedToTransitionsAndResume) {
    const std::size_t mark = device_.TraceSize();

    StartThread();

    EXPECT_EQ(StorySince(mark), (std::vector<std::string>{kStarterLine, kThreadLine}));
    const auto queues = EntriesOf(device_.TraceSince(mark), sim::TraceKind::kQueue);
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_EQ(queues[0].queue.size, 20u);
    EXPECT_EQ(queues[0].queue.flags, 0u);
    EXPECT_EQ(queues[0].queue.max_messages, 32u);
    EXPECT_EQ(queues[0].queue.max_message_bytes, 80u);
    EXPECT_TRUE(queues[0].queue.read_access);
    std::vector<std::int64_t> masks;
    for (const sim::TraceEntry& e : EntriesOf(device_.TraceSince(mark), sim::TraceKind::kNote)) {
        if (e.text == "power notifications requested") {
            masks.push_back(e.number);
        }
    }
    EXPECT_EQ(masks, std::vector<std::int64_t>{os::PBT_TRANSITION | os::PBT_RESUME});
    EXPECT_EQ(device_.OpenHandles(sim::ObjectKind::kMessageQueue), 1u);
    EXPECT_EQ(device_.OpenHandles(sim::ObjectKind::kPowerNotification), 1u);
    EXPECT_EQ(device_.Calls(sim::Op::kReadMsgQueue), 1u);
}

TEST_F(PowerMonitorThread, FailedReadIsLoggedAndTheNextReadFollowsAtOnce) {
    device_.FailNext(sim::Op::kReadMsgQueue, 2, os::ERROR_INVALID_HANDLE);
    const std::uint64_t started_ms = device_.NowMs();
    const std::size_t mark = device_.TraceSize();

    StartThread();

    EXPECT_EQ(StorySince(mark), (std::vector<std::string>{kStarterLine, kThreadLine, kReadErrorLine,
                                                          kReadErrorLine}));
    EXPECT_EQ(device_.Calls(sim::Op::kReadMsgQueue), 3u);
    EXPECT_EQ(device_.NowMs(), started_ms);

    const std::size_t later = device_.TraceSize();
    device_.Suspend();
    Settle();
    EXPECT_EQ(StorySince(later),
              (std::vector<std::string>{kSuspendLine,
                                        WindowNote(WM_VIDEO_SUSPEND, 0, CAM_SUSPENDED, 0)}));
}

struct SetUpFailure {
    const char* name;
    sim::Op op;
    std::string line;
};

std::ostream& operator<<(std::ostream& out, const SetUpFailure& c) {
    return out << c.name;
}

const SetUpFailure kSetUpFailures[] = {
    {"Queue", sim::Op::kCreateMsgQueue, "SPC!CreateMessageQueue ERROR\r\n"},
    {"Subscription", sim::Op::kRequestPowerNotifications,
     "CAM RequestPowerNotifications ERROR!\r\n"},
};

class PowerSetUpFailure : public PowerMonitorThread,
                          public ::testing::WithParamInterface<SetUpFailure> {};

TEST_P(PowerSetUpFailure, EndsTheThreadForGoodWhileTheStarterKeepsReportingSuccess) {
    const SetUpFailure& c = GetParam();
    device_.FailNext(c.op, 1, os::ERROR_NOT_ENOUGH_MEMORY);
    const std::size_t mark = device_.TraceSize();

    StartThread();

    EXPECT_EQ(StorySince(mark),
              (std::vector<std::string>{kStarterLine, kThreadLine, c.line, kExitLine}));
    EXPECT_EQ(ThreadsEnded(mark), 1u);
    EXPECT_EQ(device_.Calls(sim::Op::kReadMsgQueue), 0u);
    EXPECT_EQ(device_.OpenHandles(sim::ObjectKind::kMessageQueue), 0u);
    EXPECT_EQ(device_.OpenHandles(sim::ObjectKind::kPowerNotification), 0u);

    // The ended thread keeps its handle, so no second thread is ever started.
    const std::uint32_t creations = device_.Calls(sim::Op::kCreateThread);
    const std::size_t again = device_.TraceSize();
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(CAMERA_InitPowerMonitorThread(), os::TRUE);
        Settle();
    }
    EXPECT_EQ(device_.Calls(sim::Op::kCreateThread), creations);
    EXPECT_EQ(StorySince(again), std::vector<std::string>{});

    // The camera goes without suspend handling from now on.
    device_.Suspend();
    Settle();
    EXPECT_FALSE(LastRecordDelivered());
    EXPECT_EQ(appState.cameraState.load(), CAM_RUNNING);
    EXPECT_TRUE(ReceivedMessages().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, PowerSetUpFailure, ::testing::ValuesIn(kSetUpFailures),
                         [](const ::testing::TestParamInfo<SetUpFailure>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(PowerMonitorThread, StopFlagSeenAfterAReadEndsTheThreadAndReleasesItsQueue) {
    StartThread();
    const std::size_t mark = device_.TraceSize();
    appState.powThreadStop = 1;

    device_.Suspend();
    Settle();

    // The notice that woke the thread is still handled before it ends.
    EXPECT_EQ(StorySince(mark),
              (std::vector<std::string>{
                  kSuspendLine, WindowNote(WM_VIDEO_SUSPEND, 0, CAM_SUSPENDED, 0), kExitLine}));
    EXPECT_EQ(ThreadsEnded(mark), 1u);
    EXPECT_EQ(device_.Calls(sim::Op::kReadMsgQueue), 1u);
    EXPECT_EQ(device_.OpenHandles(sim::ObjectKind::kMessageQueue), 0u);
    EXPECT_EQ(device_.OpenHandles(sim::ObjectKind::kPowerNotification), 0u);

    device_.Resume();
    Settle();
    EXPECT_FALSE(LastRecordDelivered());
}

TEST_F(PowerMonitorThread, StopFlagAlreadySetEndsTheThreadBeforeItsFirstRead) {
    ASSERT_EQ(appState.powThreadStop.load(), 1);
    const std::size_t mark = device_.TraceSize();

    ASSERT_NE(os::CreateThread(CAM_PowMonitorThread, nullptr, 0), nullptr);
    Settle();

    EXPECT_EQ(StorySince(mark), (std::vector<std::string>{kThreadLine, kExitLine}));
    EXPECT_EQ(device_.Calls(sim::Op::kReadMsgQueue), 0u);
    EXPECT_EQ(ThreadsEnded(mark), 1u);
    EXPECT_EQ(device_.OpenHandles(sim::ObjectKind::kMessageQueue), 0u);
    EXPECT_EQ(device_.OpenHandles(sim::ObjectKind::kPowerNotification), 0u);
}

TEST_F(PowerMonitorThread, DriverSignalsAreDroppedFromSuspendUntilResume) {
    monitor_test::CreateDriverEvents();
    ASSERT_EQ(CAMERA_InitSigChangeThread(), os::TRUE);
    StartThread();
    appState.showOnImage = 1;
    const std::size_t mark = device_.TraceSize();

    device_.Suspend();
    Settle();
    device_.Driver().PictureLocked();
    Settle();
    device_.Driver().PlugOut();
    Settle();
    device_.Resume();
    Settle();
    device_.Driver().PictureLocked();
    Settle();

    const std::string get_line = "***CAMERA get image event!! ***\n\r";
    EXPECT_EQ(StorySince(mark), (std::vector<std::string>{
                                    kSuspendLine,
                                    WindowNote(WM_VIDEO_SUSPEND, 1, CAM_SUSPENDED, 0),
                                    kResumeLine,
                                    WindowNote(WM_VIDEO_PLUG_IN, 1, CAM_STOPPED, 0),
                                    get_line,
                                    WindowNote(WM_VIDEO_GET_IMAGE, 1, CAM_STOPPED, 0),
                                    get_line,
                                }));
}

}  // namespace
