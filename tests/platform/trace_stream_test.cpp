// Reading the trace in place as it grows, releasing it, and waiting for it; and the real-time
// scheduler leaving a blocked thread asleep.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "platform/sim/devices/capture_driver.h"
#include "platform/sim/harness.h"
#include "tests/platform/sim_test_support.h"
#include "tools/target_command.h"

namespace {

// Every entry from `*at` on, read in place; moves `*at` past them.
std::vector<const sim::TraceEntry*> ReadFrom(const sim::Device& device, std::uint64_t* at) {
    std::vector<const sim::TraceEntry*> read;
    for (auto part = device.TraceFrom(*at); !part.empty(); part = device.TraceFrom(*at)) {
        for (const sim::TraceEntry& e : part) {
            read.push_back(&e);
        }
        *at += part.size();
    }
    return read;
}

TEST(TraceStream, AConsumerThatReleasesWhatItReadHasNoCapAndReusesTheSameRoom) {
    sim::DeviceOptions options;
    options.trace_capacity = 8;
    sim::Device device(options);
    // What the device recorded as it was made is read and given back first.
    std::uint64_t at = device.TraceSize();
    device.ReleaseTrace(at);
    const std::uint64_t start = at;
    std::vector<std::string> lines;
    std::vector<const sim::TraceEntry*> slots;
    // Three lines at a time, so that reads meet the end of the storage at every offset.
    for (int i = 0; i < 60; i += 3) {
        for (int j = i; j < i + 3; ++j) {
            os::NKDbgPrintfW(L"line %d\r\n", j);
        }
        for (const sim::TraceEntry* e : ReadFrom(device, &at)) {
            lines.emplace_back(e->text.View());
            slots.push_back(e);
        }
        device.ReleaseTrace(at);
    }
    EXPECT_FALSE(device.TraceOverflowed());
    EXPECT_EQ(device.TraceSize(), start + 60);
    ASSERT_EQ(lines.size(), 60u);
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i) + "\r\n");
    }
    // Entry i + 8 lies where entry i lay: the trace never grew.
    for (std::size_t i = 0; i + 8 < slots.size(); ++i) {
        EXPECT_EQ(slots[i], slots[i + 8]) << "entry " << i;
    }
}

TEST(TraceStream, UnreleasedEntriesAreNeverOverwrittenAndAFullTraceSaysSo) {
    sim::DeviceOptions options;
    options.trace_capacity = 8;
    sim::Device device(options);
    const std::uint64_t start = device.TraceSize();
    device.ReleaseTrace(start);
    for (int i = 0; i < 6; ++i) {
        os::NKDbgPrintfW(L"first %d\r\n", i);
    }
    device.ReleaseTrace(start + 4);  // "first 4" and "first 5" are still held
    for (int i = 0; i < 10; ++i) {
        os::NKDbgPrintfW(L"second %d\r\n", i);
    }
    EXPECT_TRUE(device.TraceOverflowed());
    EXPECT_EQ(device.TraceSize(), start + 12);  // 4 released + 8 held; the rest were lost
    std::uint64_t at = start + 4;
    std::vector<std::string> held;
    for (const sim::TraceEntry* e : ReadFrom(device, &at)) {
        held.emplace_back(e->text.View());
    }
    const std::vector<std::string> expected = {"first 4\r\n",  "first 5\r\n",  "second 0\r\n",
                                               "second 1\r\n", "second 2\r\n", "second 3\r\n",
                                               "second 4\r\n", "second 5\r\n"};
    EXPECT_EQ(held, expected);
}

TEST(TraceStream, ReadingAReleasedEntryEndsTheRun) {
    sim::DeviceOptions options;
    options.trace_capacity = 8;
    sim::Device device(options);
    const std::uint64_t start = device.TraceSize();
    os::NKDbgPrintfW(L"one\r\n");
    os::NKDbgPrintfW(L"two\r\n");
    device.ReleaseTrace(start + 1);
    ASSERT_EQ(device.TraceFrom(start + 1).size(), 1u);
    EXPECT_EQ(device.TraceFrom(start + 1).front().text.View(), "two\r\n");
    EXPECT_PRED_FORMAT2(testing::IsSubstring, "was read after it was released",
                        simtest::RunFailureOf([&] { device.TraceFrom(start); }));
}

TEST(TraceStream, ARequestRecordIsReleasedWithTheEntryThatNamesIt) {
    sim::DeviceOptions options;
    options.trace_capacity = 64;
    options.request_capacity = 2;
    sim::Device device(options);
    os::Handle driver = os::CreateFileW(sim::kCaptureDeviceName, os::GENERIC_READ,
                                        os::FILE_SHARE_READ, os::OPEN_EXISTING, 0);
    ASSERT_NE(driver, os::INVALID_HANDLE_VALUE);
    std::uint8_t request[sim::kCameraRequestBytes] = {};
    request[0] = static_cast<std::uint8_t>(sim::kCameraStop);
    std::uint64_t at = device.TraceSize();
    // Five requests through room for two: each is read and released before the next.
    for (int i = 0; i < 5; ++i) {
        os::DeviceIoControl(driver, sim::kCameraControlCode, request, sizeof request, nullptr, 0,
                            nullptr);
        const sim::TraceEntry* named = nullptr;
        for (const sim::TraceEntry* e : ReadFrom(device, &at)) {
            named = e->kind == sim::TraceKind::kRequest ? e : named;
        }
        ASSERT_NE(named, nullptr) << "request " << i;
        const std::uint32_t index = named->request_index;
        EXPECT_EQ(index, static_cast<std::uint32_t>(i));
        ASSERT_NE(device.RequestAt(index), nullptr);
        EXPECT_EQ(device.RequestAt(index)->input_length, sim::kCameraRequestBytes);
        device.ReleaseTrace(at);
        EXPECT_EQ(device.RequestAt(index), nullptr) << "released with its entry";
    }
    EXPECT_FALSE(device.TraceOverflowed());
    EXPECT_EQ(device.RequestCount(), 5u);
}

TEST(TraceWait, AReaderWakesForNewEntriesAndWhenItsWaitsAreEnded) {
    sim::Device device(simtest::OptionsFor(sim::Scheduler::kRealTime));
    const std::uint64_t before = device.TraceSize();
    std::atomic<std::uint64_t> seen{0};
    std::thread reader([&] { seen = device.WaitForTrace(before); });
    os::NKDbgPrintfW(L"news\r\n");
    reader.join();
    EXPECT_GT(seen.load(), before);

    // Nothing new: only the end of the waits lets this reader go, and every later wait too.
    const std::uint64_t now = device.TraceSize();
    std::thread idle_reader([&] { seen = device.WaitForTrace(now); });
    device.EndTraceWaits();
    idle_reader.join();
    EXPECT_EQ(seen.load(), now);
    EXPECT_EQ(device.WaitForTrace(now), now);
}

std::uint64_t ContextSwitchesOf(long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    std::uint64_t total = 0;
    while (std::getline(status, line)) {
        if (line.find("voluntary_ctxt_switches:") != std::string::npos) {
            total += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// Whether the thread is asleep in the kernel ('S' in its stat line), not running or waiting for
// a processor.
bool IsAsleep(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end_of_name = line.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < line.size() &&
           line[end_of_name + 2] == 'S';
}

// On a loaded machine a thread can take a while to reach its wait: the count of its context
// switches is taken only once it is asleep and has stayed so, with a bound on the time spent
// looking.
std::uint64_t ContextSwitchesOnceAsleep(long tid) {
    std::uint64_t last = ContextSwitchesOf(tid);
    for (int look = 0; look < 400; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::uint64_t now = ContextSwitchesOf(tid);
        if (now == last && IsAsleep(tid)) {
            return now;
        }
        last = now;
    }
    ADD_FAILURE() << "the sleeper did not go to sleep within two seconds";
    return last;
}

// A thread blocked with no deadline sleeps until its wait can end: the device's other activity
// (the harness recording, time passing) does not wake it, and its event does.
TEST(RealTimeWaits, ABlockedThreadIsWokenOnlyByWhatEndsItsWait) {
    if (target_command::UnderEmulator()) {
        // The emulator interrupts its threads for its own work (every atomic operation of
        // another thread may stop them all), and that shows as their context switches.
        GTEST_SKIP() << "context switches under the emulator are the emulator's";
    }
    sim::Device device(simtest::OptionsFor(sim::Scheduler::kRealTime));
    std::atomic<long> tid{0};
    std::atomic<bool> woke{false};
    os::Handle event = os::CreateEventW(os::FALSE, os::FALSE, L"Wake");
    ASSERT_NE(event, nullptr);
    simtest::Spawn("sleeper", [&] {
        tid = static_cast<long>(syscall(SYS_gettid));
        os::WaitForMultipleObjects(1, &event, os::FALSE, os::INFINITE);
        woke = true;
        simtest::BlockForever();
    });
    ASSERT_TRUE(device.Settle());
    ASSERT_NE(tid.load(), 0);
    device.Advance(20);
    const std::uint64_t asleep = ContextSwitchesOnceAsleep(tid);
    for (int i = 0; i < 50; ++i) {
        os::NKDbgPrintfW(L"the harness is busy %d\r\n", i);
        device.Advance(2);
    }
    EXPECT_EQ(ContextSwitchesOf(tid), asleep) << "the sleeper was woken for nothing";
    EXPECT_FALSE(woke.load());
    device.SetNamedEvent(L"Wake");
    ASSERT_TRUE(device.Settle());
    EXPECT_TRUE(woke.load());
}

}  // namespace
