// The two thread starters: the thread each starts once, its priority, and what each reports
// when the thread cannot be created or given its priority.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "monitor/monitor.h"
#include "platform/os.h"
#include "platform/sim/harness.h"
#include "platform/sim/trace.h"
#include "protocol/faults.h"
#include "recording_window.h"

namespace {

struct StarterCase {
    const char* name;
    os::Bool (*starter)();
    os::Handle AppState::*handle;
    std::optional<sim::Op> failing;
    // The starter's lines, and the thread's own first line where it has one and runs.
    std::vector<std::string> lines;
    os::Bool result;
    bool thread_kept;  // the thread runs and its handle is stored
    int priority;      // the priority it was given; 0 for none
};

std::ostream& operator<<(std::ostream& out, const StarterCase& c) {
    return out << c.name;
}

const std::string kPowThreadLine = "CAM_PowMonitorThread\r\n";

const StarterCase kStarterCases[] = {
    {"DriverEventThreadStarts",
     CAMERA_InitSigChangeThread,
     &AppState::hSigThread,
     std::nullopt,
     {"CAMERA_InitSigChangeThread!!\n\r"},
     os::TRUE,
     true,
     200},
    {"DriverEventThreadNotCreated",
     CAMERA_InitSigChangeThread,
     &AppState::hSigThread,
     sim::Op::kCreateThread,
     {"[CAMERA] Fail to create CAMERA loss image thread \r\n"},
     os::FALSE,
     false,
     0},
    {"DriverEventThreadWithoutPriority",
     CAMERA_InitSigChangeThread,
     &AppState::hSigThread,
     sim::Op::kCeSetThreadPriority,
     {"[CAMERA] Fail to set CAMERA loss image thread priority as 101 \r\n"},
     os::FALSE,
     true,
     0},
    {"PowerThreadStarts",
     CAMERA_InitPowerMonitorThread,
     &AppState::hPowThread,
     std::nullopt,
     {"CAMERA_InitPowerMonitorThread ok!!\n\r", kPowThreadLine},
     os::TRUE,
     true,
     201},
    {"PowerThreadNotCreated",
     CAMERA_InitPowerMonitorThread,
     &AppState::hPowThread,
     sim::Op::kCreateThread,
     {"[CAMERA] Fail to create CAMERA pow monitor thread \r\n"},
     os::FALSE,
     false,
     0},
    {"PowerThreadWithoutPriority",
     CAMERA_InitPowerMonitorThread,
     &AppState::hPowThread,
     sim::Op::kCeSetThreadPriority,
     {"[CAMERA] Fail to set CAMERA power monitor thread priority as 101 \r\n", kPowThreadLine},
     os::FALSE,
     true,
     0},
};

struct ThreadEntries {
    std::vector<std::string> started;
    std::vector<std::pair<std::string, std::int64_t>> priorities;
};

ThreadEntries ThreadEntriesOf(const std::vector<sim::TraceEntry>& trace) {
    ThreadEntries entries;
    for (const sim::TraceEntry& e : monitor_test::EntriesOf(trace, sim::TraceKind::kThread)) {
        if (e.text == "start") {
            entries.started.emplace_back(e.caption.View());
        } else if (e.text == "priority") {
            entries.priorities.emplace_back(std::string(e.caption.View()), e.number);
        }
    }
    return entries;
}

class ThreadStarter : public ::testing::TestWithParam<StarterCase> {};

TEST_P(ThreadStarter, StartsItsThreadOnceWithItsPriorityOrSaysWhyNot) {
    const StarterCase& c = GetParam();
    sim::Device device;
    // The driver event thread waits on the driver's events from its first moment.
    monitor_test::CreateDriverEvents();
    if (c.failing) {
        device.FailNext(*c.failing, 1, os::ERROR_NOT_ENOUGH_MEMORY);
    }
    const std::size_t mark = device.TraceSize();

    EXPECT_EQ(c.starter(), c.result);
    ASSERT_TRUE(device.Settle());

    EXPECT_EQ(sim::DebugLines(device.TraceSince(mark)), c.lines);
    EXPECT_EQ(appState.*c.handle != nullptr, c.thread_kept);
    const ThreadEntries first = ThreadEntriesOf(device.TraceSince(mark));
    ASSERT_EQ(first.started.size(), c.thread_kept ? 1u : 0u);
    if (c.priority != 0) {
        EXPECT_EQ(
            first.priorities,
            (std::vector<std::pair<std::string, std::int64_t>>{{first.started[0], c.priority}}));
    } else {
        EXPECT_TRUE(first.priorities.empty());
    }
    // A thread whose priority could not be set runs all the same.
    EXPECT_EQ(device.LiveThreads(), c.thread_kept ? 1u : 0u);

    // A stored handle means the thread exists: the next call starts nothing. Without one the
    // next call tries again.
    const std::size_t again = device.TraceSize();
    EXPECT_EQ(c.starter(), os::TRUE);
    ASSERT_TRUE(device.Settle());
    const ThreadEntries second = ThreadEntriesOf(device.TraceSince(again));
    EXPECT_EQ(second.started.size(), c.thread_kept ? 0u : 1u);
    EXPECT_NE(appState.*c.handle, nullptr);
    EXPECT_EQ(device.LiveThreads(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, ThreadStarter, ::testing::ValuesIn(kStarterCases),
                         [](const ::testing::TestParamInfo<StarterCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
