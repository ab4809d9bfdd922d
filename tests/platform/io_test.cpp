// Devices, point-to-point message queues, the power manager and debug output of the simulated
// device.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/sim/harness.h"
#include "tests/platform/sim_test_support.h"

namespace {

using simtest::RecordingDevice;
using simtest::Spawn;
using Bytes = std::vector<std::uint8_t>;

// The only dwSize that CreateMsgQueue is seen to accept; the options test has 0, 16 and 24
// refused.
constexpr os::Dword kOptionsSize = sizeof(os::MsgQueueOptions);

// Runs each test once per scheduler, so a result that depends on how threads are interleaved shows
// up as a difference between the two.
class Io : public testing::TestWithParam<sim::Scheduler> {
  protected:
    // Built anew for each test before its body runs, so handles, trace and request records start
    // fresh.
    sim::Device device{simtest::OptionsFor(GetParam())};
};
SIMTEST_BOTH_SCHEDULERS(Io);

// ---------------------------------------------------------------------------------------------
// Devices.

TEST_P(Io, CreateFileOnAnUnknownNameReturnsTheInvalidHandleValueAndFileNotFound) {
    RecordingDevice model;
    device.RegisterDevice(L"TST1:", &model);
    // The match is on the whole name: TST1 without its colon is as unknown as a name that was
    // never registered.
    for (const wchar_t* name : {L"TST2:", L"TST1", L"", L"XYZ1:"}) {
        os::Handle handle = os::CreateFileW(name, os::GENERIC_READ | os::GENERIC_WRITE,
                                            os::FILE_SHARE_READ, os::OPEN_EXISTING, 0);
        EXPECT_EQ(handle, os::INVALID_HANDLE_VALUE);
        EXPECT_EQ(os::GetLastError(), os::ERROR_FILE_NOT_FOUND);
    }
    // An unknown name fails before any model is asked, and no handle is left behind.
    EXPECT_TRUE(model.opens.empty());
    EXPECT_EQ(device.OpenHandles(sim::ObjectKind::kDevice), 0u);
}

TEST(DevicesWithoutDriver, TheCaptureDriversNameIsUnknownOnADeviceWithoutIt) {
    sim::DeviceOptions options;
    // The driver is part of the device by option. With it switched off, its name fails like any
    // other unknown one.
    options.capture_driver = false;
    sim::Device device(options);
    EXPECT_EQ(os::CreateFileW(L"MDK1:", os::GENERIC_READ, 0, os::OPEN_EXISTING, 0),
              os::INVALID_HANDLE_VALUE);
    EXPECT_EQ(os::GetLastError(), os::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(device.HasDriver());
}

TEST_P(Io, CreateFileOpensARegisteredDeviceWithTheCallersArguments) {
    RecordingDevice model;
    device.RegisterDevice(L"TST1:", &model);
    // Written on the spawned thread and read on the test's, hence atomic. The null start value
    // stands for a thread that has not stored a result yet.
    std::atomic<os::Handle> handle{nullptr};
    Spawn("opener", [&] {
        handle = os::CreateFileW(L"TST1:", os::GENERIC_READ | os::GENERIC_WRITE,
                                 os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, os::OPEN_EXISTING, 0);
    });
    ASSERT_TRUE(device.Settle());
    ASSERT_NE(handle.load(), os::INVALID_HANDLE_VALUE);
    // A failed open gives INVALID_HANDLE_VALUE, so a null here would mean the opener never got as
    // far as storing its result.
    ASSERT_NE(handle.load(), nullptr);
    ASSERT_EQ(model.opens.size(), 1u);
    // The model records the arguments in call order: access, share mode, creation disposition,
    // flags.
    EXPECT_EQ(model.opens[0], (std::array<os::Dword, 4>{os::GENERIC_READ | os::GENERIC_WRITE,
                                                        os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                                                        os::OPEN_EXISTING, 0}));
    EXPECT_EQ(device.OpenHandles(sim::ObjectKind::kDevice), 1u);
    // A device that refuses the open makes the call fail with its code.
    model.refuse_open = os::ERROR_ACCESS_DENIED;
    EXPECT_EQ(os::CreateFileW(L"TST1:", os::GENERIC_READ, 0, os::OPEN_EXISTING, 0),
              os::INVALID_HANDLE_VALUE);
    EXPECT_EQ(os::GetLastError(), os::ERROR_ACCESS_DENIED);
}

// The model overwrites the caller's buffer from inside the call. If the platform passed the
// caller's memory on, the bytes seen during the call would be 0xEE and not the original ones.
TEST_P(Io, DeviceIoControlHandsTheModelACopyOfTheInputTakenAtTheCall) {
    RecordingDevice model;
    device.RegisterDevice(L"TST1:", &model);
    os::Handle handle = os::CreateFileW(L"TST1:", os::GENERIC_READ, 0, os::OPEN_EXISTING, 0);
    ASSERT_NE(handle, os::INVALID_HANDLE_VALUE);
    std::uint8_t request[32];
    for (std::size_t i = 0; i < sizeof request; ++i) {
        // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218, which still fits a byte. All 32 values
        // differ, so a shifted or cut copy cannot pass.
        request[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    // Saved before the call, because the request array no longer holds these bytes afterwards.
    const Bytes original(request, request + sizeof request);
    // While the call is still in progress the caller's buffer changes: the model's input must
    // not, because it is the platform's copy rather than the caller's memory.
    Bytes seen_during_call;
    model.during_call = [&](os::Dword) {
        std::memset(request, 0xEE, sizeof request);
        // The current call is already recorded when the hook runs, so back() is this call and its
        // input address can be read while the call is in progress.
        const std::uint8_t* input = model.calls.back().input_address;
        seen_during_call.assign(input, input + sizeof request);
    };
    // Three bytes for an answer buffer of eight: the returned length must be what the model wrote,
    // not the room offered.
    model.answer_bytes = {9, 8, 7};
    std::uint8_t answer[8] = {};
    os::Dword returned = 0;
    EXPECT_TRUE(os::DeviceIoControl(handle, 0x88000408, request, sizeof request, answer,
                                    sizeof answer, &returned));
    ASSERT_EQ(model.calls.size(), 1u);
    EXPECT_EQ(model.calls[0].code, 0x88000408u);
    EXPECT_EQ(model.calls[0].input, original);
    // A different address proves the copy even without the overwrite.
    EXPECT_NE(model.calls[0].input_address, request);
    // The model learns where the caller's buffer is, so that a request can refer to itself.
    EXPECT_EQ(model.calls[0].caller_address, reinterpret_cast<std::uintptr_t>(request));
    EXPECT_EQ(seen_during_call, original);
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(Bytes(answer, answer + 3), (Bytes{9, 8, 7}));
    // The request record is what was passed, not what the buffer holds now.
    ASSERT_EQ(device.RequestCount(), 1u);
    sim::RequestRecord record = device.Request(0);
    EXPECT_EQ(record.code, 0x88000408u);
    EXPECT_EQ(record.input_length, sizeof request);
    EXPECT_EQ(Bytes(record.bytes, record.bytes + sizeof request), original);
    EXPECT_EQ(record.caller_address, reinterpret_cast<std::uintptr_t>(request));
    EXPECT_TRUE(record.accepted);
    EXPECT_TRUE(record.has_output);
}

TEST_P(Io, ARequestTheModelRefusesFailsWithTheModelsCode) {
    RecordingDevice model;
    device.RegisterDevice(L"TST1:", &model);
    os::Handle handle = os::CreateFileW(L"TST1:", os::GENERIC_READ, 0, os::OPEN_EXISTING, 0);
    std::uint8_t request[4] = {1, 2, 3, 4};
    for (os::Dword code : {os::ERROR_GEN_FAILURE, os::ERROR_NOT_SUPPORTED}) {
        // Set before each round, so the second round also shows that the code comes from the model
        // each time and is not left over from the first.
        model.refuse_error = code;
        EXPECT_FALSE(os::DeviceIoControl(handle, 5, request, sizeof request, nullptr, 0, nullptr));
        EXPECT_EQ(os::GetLastError(), code);
        // Refused requests are recorded too, so the newest record is at the count less one.
        sim::RequestRecord record =
            device.Request(static_cast<std::uint32_t>(device.RequestCount() - 1));
        EXPECT_FALSE(record.accepted);
        EXPECT_EQ(record.error, code);
        EXPECT_FALSE(record.has_output);
    }
}

// ---------------------------------------------------------------------------------------------
// Message queues.

TEST_P(Io, CreateMsgQueueChecksTheOptionsRecord) {
    struct Case {
        const char* what;
        os::MsgQueueOptions options;
        bool accepted;
    };
    const Case cases[] = {
        {"valid", {kOptionsSize, 0, 4, 64, os::TRUE}, true},
        {"no message limit", {kOptionsSize, os::MSGQUEUE_NOPRECOMMIT, 0, 64, os::TRUE}, true},
        {"write end", {kOptionsSize, 0, 4, 64, os::FALSE}, true},
        {"size zero", {0, 0, 4, 64, os::TRUE}, false},
        {"size too small", {16, 0, 4, 64, os::TRUE}, false},
        {"size too large", {24, 0, 4, 64, os::TRUE}, false},
        {"no message size", {kOptionsSize, 0, 4, 0, os::TRUE}, false},
    };
    for (const Case& c : cases) {
        // Taken anew for each row, so that a queue entry from an earlier row cannot pass for this
        // one's.
        const std::size_t trace_before = device.TraceSize();
        os::Handle queue = os::CreateMsgQueue(nullptr, &c.options);
        EXPECT_EQ(queue != nullptr, c.accepted) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER) << c.what;
            // A refused record creates no queue, so there is nothing to look up in the trace or to
            // close.
            continue;
        }
        // The trace shows the options exactly as passed.
        bool recorded = false;
        for (const sim::TraceEntry& e : device.TraceSince(trace_before)) {
            if (e.kind == sim::TraceKind::kQueue) {
                // Without this flag, a creation that left no queue entry would pass unnoticed, as
                // the checks inside the loop would simply not run.
                recorded = true;
                EXPECT_EQ(e.queue.size, c.options.dwSize);
                EXPECT_EQ(e.queue.flags, c.options.dwFlags);
                EXPECT_EQ(e.queue.max_messages, c.options.dwMaxMessages);
                EXPECT_EQ(e.queue.max_message_bytes, c.options.cbMaxMessage);
                EXPECT_EQ(e.queue.read_access, c.options.bReadAccess != os::FALSE);
            }
        }
        EXPECT_TRUE(recorded) << c.what;
        EXPECT_TRUE(os::CloseMsgQueue(queue));
    }
    // A null options pointer is refused with the same code as a malformed record.
    EXPECT_EQ(os::CreateMsgQueue(nullptr, nullptr), nullptr);
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER);
}

// The time-outs are measured on the device's own clock, so the waited time can be compared for
// equality and not just within a tolerance. A time-out of zero must return without the clock
// moving.
TEST(MsgQueueTime, AReadOfAnEmptyQueueTimesOutAfterItsTimeOut) {
    sim::Device device;
    os::MsgQueueOptions options{kOptionsSize, 0, 4, 64, os::TRUE};
    os::Handle queue = os::CreateMsgQueue(nullptr, &options);
    ASSERT_NE(queue, nullptr);
    std::uint8_t buffer[64];
    os::Dword read = 0;
    os::Dword flags = 0;
    for (os::Dword timeout_ms : {0u, 100u, 2500u}) {
        const std::uint64_t before = device.NowMs();
        EXPECT_FALSE(os::ReadMsgQueue(queue, buffer, sizeof buffer, &read, timeout_ms, &flags));
        EXPECT_EQ(os::GetLastError(), os::ERROR_TIMEOUT);
        EXPECT_EQ(device.NowMs() - before, timeout_ms);
    }
}

// Holds one queue and its subscription, with helpers to read a message and to pick the power
// entries out of the trace. Tests call Subscribe first, since both handles are null until then;
// the blocked-reader test makes its own instead.
class Power : public testing::TestWithParam<sim::Scheduler> {
  protected:
    // A queue subscribed to every kind of notification.
    void Subscribe(os::Dword max_messages, os::Dword max_message_bytes,
                   os::Dword mask = os::POWER_NOTIFY_ALL) {
        os::MsgQueueOptions options{kOptionsSize, os::MSGQUEUE_NOPRECOMMIT, max_messages,
                                    max_message_bytes, os::TRUE};
        queue = os::CreateMsgQueue(nullptr, &options);
        // A failed ASSERT in a helper leaves only the helper, so the test itself would go on with
        // what was set up so far.
        ASSERT_NE(queue, nullptr);
        notifications = os::RequestPowerNotifications(queue, mask);
        ASSERT_NE(notifications, nullptr);
    }
    // Reads one message with a zero time-out; nullopt when there is none.
    std::optional<Bytes> Read(os::Dword buffer_size = 256) {
        Bytes buffer(buffer_size);
        os::Dword read = 0;
        os::Dword flags = 0;
        // Every failure becomes nullopt, whether the queue is empty or the buffer too small. A
        // test that needs the reason reads GetLastError straight afterwards.
        if (!os::ReadMsgQueue(queue, buffer.data(), buffer_size, &read, 0, &flags)) {
            return std::nullopt;
        }
        // Cuts the buffer to the length of the message, so that results can be compared whole with
        // the record that was sent.
        buffer.resize(read);
        return buffer;
    }
    // Keeps only power entries, so that entries of other kinds do not upset the counts and
    // positions the tests check.
    std::vector<sim::TraceEntry> PowerEntries(std::size_t since) {
        std::vector<sim::TraceEntry> out;
        for (const sim::TraceEntry& e : device.TraceSince(since)) {
            if (e.kind == sim::TraceKind::kPower) {
                out.push_back(e);
            }
        }
        return out;
    }

    sim::Device device{simtest::OptionsFor(GetParam())};
    os::Handle queue = nullptr;
    os::Handle notifications = nullptr;
};
SIMTEST_BOTH_SCHEDULERS(Power);

TEST_P(Power, TheRecordLayoutIsMessageFlagsLengthThenTheStatesName) {
    // Byte by byte: kind 1, flags 0x00200000 with the low byte first, then a length of 6 that
    // includes the terminator but not the padding. The whole is 12 + 6 = 18 bytes, padded to 20.
    Bytes record = sim::Device::PowerRecord(os::PBT_TRANSITION, os::POWER_STATE_SUSPEND, u"ab");
    // 12 bytes of header, the name's 3 characters of 2 bytes with the terminator, padded to 4.
    const Bytes expected = {0x01, 0, 0, 0, 0, 0, 0x20, 0, 6, 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 0, 0};
    EXPECT_EQ(record, expected);
    // An empty name still has its terminator: 12 + 2 = 14 bytes, padded to 16.
    EXPECT_EQ(sim::Device::PowerRecord(os::PBT_RESUME, 0, u"").size(), 16u);
}

TEST_P(Power, RecordsReachTheQueueByteForByteShortAndOddOnesToo) {
    Subscribe(8, 64);
    // The queue must pass records on without judging them, so two of the four are malformed. All
    // fit the limits given to Subscribe: four records against eight, and 28 bytes for the longest
    // against 64.
    const Bytes records[] = {
        sim::Device::PowerRecord(os::PBT_TRANSITION, os::POWER_STATE_SUSPEND, u"suspend"),
        sim::Device::PowerRecord(os::PBT_RESUME, 0, u""),
        {0x01, 0x00},                                      // Too short to name its kind.
        {0x02, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 7},  // Odd length, bogus name length.
    };
    // All records are delivered before the first is read, so the loop below also checks that they
    // come out in the order they went in.
    for (const Bytes& record : records) {
        device.DeliverPowerRecord(record);
    }
    for (const Bytes& record : records) {
        std::optional<Bytes> got = Read();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, record);
    }
    EXPECT_FALSE(Read().has_value());
}

TEST_P(Power, OnlyTheKindsASubscriptionAskedForReachIt) {
    // Asks for resume records only. The transition below must be filtered out before the queue, as
    // a read finds nothing.
    Subscribe(8, 64, os::PBT_RESUME);
    device.DeliverPowerRecord(
        sim::Device::PowerRecord(os::PBT_TRANSITION, os::POWER_STATE_SUSPEND, u"suspend"));
    EXPECT_FALSE(Read().has_value());
    device.Resume();
    std::optional<Bytes> got = Read();
    ASSERT_TRUE(got.has_value());
    // Being the first record read, it also shows that the earlier transition was not merely
    // delayed.
    EXPECT_EQ(*got, sim::Device::PowerRecord(os::PBT_RESUME, 0, u""));
}

TEST_P(Power, ARecordForAFullQueueIsDroppedAndTraced) {
    // Room for two records, so the third of three suspends finds the queue full.
    Subscribe(2, 64);
    const std::size_t since = device.TraceSize();
    for (int i = 0; i < 3; ++i) {
        device.Suspend();
    }
    std::vector<sim::TraceEntry> entries = PowerEntries(since);
    // Each delivery leaves one entry whether or not it succeeds; the flag tells which.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[0].flag);
    EXPECT_TRUE(entries[1].flag);
    EXPECT_FALSE(entries[2].flag);
    EXPECT_EQ(entries[2].text.View(), "queue full");
    // The entry of a dropped record still names its kind, so the trace shows what was lost.
    EXPECT_EQ(entries[2].message, os::PBT_TRANSITION);
    // The two older records survive: a full queue turns the new one away and does not push out an
    // old one.
    EXPECT_TRUE(Read().has_value());
    EXPECT_TRUE(Read().has_value());
    EXPECT_FALSE(Read().has_value());
}

TEST_P(Power, ARecordLargerThanTheQueuesMessagesIsDroppedAndTraced) {
    // The queue is empty here, so its message size of 16 is the only reason left to drop the
    // record.
    Subscribe(4, 16);
    const std::size_t since = device.TraceSize();
    device.Suspend();  // 12 + 16 bytes.
    std::vector<sim::TraceEntry> entries = PowerEntries(since);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].flag);
    // The number is the size of the record: a header of 12 and the name "suspend" with its
    // terminator, 8 characters of 2 bytes, make 28.
    EXPECT_EQ(entries[0].number, 28);
    EXPECT_FALSE(Read().has_value());
}

// The record for "on" has 12 + 6 = 18 bytes, padded to 20. A read with 19 must fail and leave it
// in place, and one with exactly 20 must then return it whole.
TEST_P(Power, AReadWithTooSmallABufferLeavesTheMessageQueued) {
    Subscribe(4, 64);
    const Bytes record = sim::Device::PowerRecord(os::PBT_TRANSITION, os::POWER_STATE_ON, u"on");
    device.DeliverPowerRecord(record);
    EXPECT_FALSE(Read(static_cast<os::Dword>(record.size() - 1)).has_value());
    EXPECT_EQ(os::GetLastError(), os::ERROR_INSUFFICIENT_BUFFER);
    std::optional<Bytes> got = Read(static_cast<os::Dword>(record.size()));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, record);
}

TEST_P(Power, StopPowerNotificationsEndsTheSubscription) {
    Subscribe(4, 64);
    // The queue itself stays open; only the link from the power manager to it ends.
    EXPECT_EQ(os::StopPowerNotifications(notifications), os::ERROR_SUCCESS);
    const std::size_t since = device.TraceSize();
    device.Suspend();
    EXPECT_FALSE(Read().has_value());
    std::vector<sim::TraceEntry> entries = PowerEntries(since);
    ASSERT_EQ(entries.size(), 1u);
    // A record with nobody to receive it is still traced, with the reason as its text.
    EXPECT_EQ(entries[0].text.View(), "no subscriber");
}

TEST_P(Power, AReaderBlockedInReadMsgQueueWakesWhenARecordArrives) {
    os::MsgQueueOptions options{kOptionsSize, 0, 4, 64, os::TRUE};
    // Tells a reader that is waiting in the read from one that never got there; in both cases the
    // byte count would be zero.
    std::atomic<bool> subscribed{false};
    std::atomic<os::Dword> bytes_read{0};
    Spawn("reader", [&] {
        os::Handle q = os::CreateMsgQueue(nullptr, &options);
        os::Handle n = os::RequestPowerNotifications(q, os::POWER_NOTIFY_ALL);
        EXPECT_NE(n, nullptr);
        subscribed = true;
        std::uint8_t buffer[64];
        os::Dword read = 0;
        os::Dword flags = 0;
        // With no time limit, only an arriving record can end this read.
        EXPECT_TRUE(os::ReadMsgQueue(q, buffer, sizeof buffer, &read, os::INFINITE, &flags));
        bytes_read = read;
    });
    // Settle has to return although the reader is still blocked, as a thread waiting without limit
    // has nothing left to do.
    ASSERT_TRUE(device.Settle());
    ASSERT_TRUE(subscribed.load());
    // Still zero, so the read has not returned before the resume is sent.
    EXPECT_EQ(bytes_read.load(), 0u);
    device.Resume();
    ASSERT_TRUE(device.Settle());
    // A resume record with an empty name has 16 bytes.
    EXPECT_EQ(bytes_read.load(), 16u);
}

// ---------------------------------------------------------------------------------------------
// Debug output.

TEST_P(Io, NKDbgPrintfWRecordsTheExactFormattedTextLineEndsIncluded) {
    struct Case {
        const wchar_t* format;
        int argument;
        // UTF-8, unlike the wide format string: U+00E9 becomes the two bytes C3 A9.
        const char* expected;
    };
    const Case cases[] = {
        {L"plain line\r\n", 0, "plain line\r\n"},
        {L"err code: %d \r\n", -5, "err code: -5 \r\n"},
        {L"reversed ending\n\r", 0, "reversed ending\n\r"},
        {L"hex 0x%08X\r\n", 0xBEEF, "hex 0x0000BEEF\r\n"},
        {L"%u%% done", 42, "42% done"},
        {L"no line end", 0, "no line end"},
        {L"two spaces  \r\n", 0, "two spaces  \r\n"},
        {L"caf\u00e9 %d\r\n", 1, "caf\xc3\xa9 1\r\n"},
        {L"", 0, ""},
    };
    const std::size_t since = device.TraceSize();
    for (const Case& c : cases) {
        // The argument is passed for every row. Formats without a conversion leave it unused,
        // which printf-style functions allow.
        os::NKDbgPrintfW(c.format, c.argument);
    }
    std::vector<std::string> lines = sim::DebugLines(device.TraceSince(since));
    // One entry per call, with the empty text included, so the indexes of lines and cases match in
    // the loop below.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], cases[i].expected) << i;
    }
}

// Writes 20 lines into a trace of 8 entries. The first ones must be kept and the later ones
// dropped, with the overflow flag going from false to true.
TEST(TraceCapacity, ATraceKeepsItsFirstEntriesAndSaysWhenItOverflowed) {
    sim::DeviceOptions options;
    options.trace_capacity = 8;
    sim::Device device(options);
    EXPECT_FALSE(device.TraceOverflowed());
    for (int i = 0; i < 20; ++i) {
        os::NKDbgPrintfW(L"line %d\r\n", i);
    }
    EXPECT_EQ(device.TraceSize(), 8u);
    EXPECT_TRUE(device.TraceOverflowed());
    std::vector<std::string> lines = sim::DebugLines(device.Trace());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "line 0\r\n");
    EXPECT_EQ(lines.back(), "line " + std::to_string(lines.size() - 1) + "\r\n");
}

}  // namespace
