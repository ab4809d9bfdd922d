// Faults the harness injects: every operation that can fail fails on command, with the chosen
// last-error code, and the trace shows each injected failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/sim/harness.h"
#include "protocol/faults.h"
#include "tests/platform/sim_test_support.h"

namespace {

using simtest::Agent;
using simtest::RecordingDevice;

// Chosen so that the last-error checks work both ways: an injected failure must leave exactly this
// value, and a successful call must not leave it.
constexpr std::uint32_t kFaultCode = 0x1234;

// Id 103 is the only string the program has. The kLoadStringW case depends on its length of seven
// characters, so a new text needs a new count there.
const wchar_t* FindString(os::Uint id) {
    return id == 103 ? L"Zeltavo" : nullptr;
}

os::Dword Nothing(void*) {
    return 0;
}

// Everything a call needs, made before the fault is armed.
struct World {
    // Points at the Device local to the test, which must outlive every call made through this
    // struct.
    sim::Device* device = nullptr;
    os::Window main_window = nullptr;
    // Second target for SetForegroundWindow, so that the foreground can move back and forth
    // between two windows.
    os::Window taskbar = nullptr;
    os::Handle thread = nullptr;
    // A manual-reset event created signalled. A wait does not reset it, so each of the four waits
    // in a row can succeed.
    os::Handle signalled = nullptr;
    os::Handle file = nullptr;
    // Subscribed to PBT_RESUME during boot, which is how the read case gets a message to read.
    os::Handle queue = nullptr;
    // Number of the last window class name handed out. It goes up on failed calls too, so no name
    // is used twice.
    int fresh = 0;
};

// Pairs an operation with a call of it. The call must perform that operation exactly once, since
// the test expects four runs to raise its call count by four. Other operations may be used as
// setup because the fault is armed for this one alone.
struct OpCase {
    sim::Op op;
    // Makes one call of the operation on the program's main thread; true when it succeeded.
    std::function<bool(World&)> call;
};

// A read end holding up to 64 messages of up to 64 bytes. A resume record takes 16 bytes, so it
// fits.
os::MsgQueueOptions QueueOptions() {
    return os::MsgQueueOptions{sizeof(os::MsgQueueOptions), 0, 64, 64, os::TRUE};
}

// One row per operation. The lambdas capture nothing and get their state from World, so the table
// can be rebuilt wherever it is needed. A new sim::Op needs a row here, or the coverage test fails
// and prints its name.
std::vector<OpCase> Cases() {
    return {
        {sim::Op::kRegisterClassW,
         [](World& w) {
             // Registering a class name that is already taken would fail without any fault, so the
             // calls use Fresh1, Fresh2 and so on. The string must stay alive until RegisterClassW
             // returns, because the record only points at its characters.
             std::wstring name = L"Fresh" + std::to_wstring(++w.fresh);
             os::WndClass c{};
             c.lpfnWndProc = &simtest::RecordingProc;
             c.lpszClassName = name.c_str();
             return os::RegisterClassW(&c) != 0;
         }},
        {sim::Op::kCreateWindowExW,
         [](World&) {
             // FaultWindow is registered by the test during boot, before the fault is armed.
             return os::CreateWindowExW(0, L"FaultWindow", L"", 0, 0, 0, 10, 10, nullptr, nullptr,
                                        nullptr, nullptr) != nullptr;
         }},
        {sim::Op::kShowWindow,
         [](World& w) {
             // ShowWindow returns the earlier visibility and not success, so success is read from
             // the window itself: the call asks for the opposite state and checks that it came
             // about. After an injected failure the state is unchanged and the next call asks for
             // the same switch again.
             bool before = w.device->MainWindowView().visible;
             os::ShowWindow(w.main_window, before ? os::SW_HIDE : os::SW_SHOWNA);
             return w.device->MainWindowView().visible != before;
         }},
        {sim::Op::kSetWindowPos,
         [](World& w) {
             // Asks for the opposite of the current topmost state, so that each call has something
             // to change. The flags make the zero position and size ignored.
             os::Window after =
                 w.device->MainWindowView().topmost ? os::HWND_NOTOPMOST : os::HWND_TOPMOST;
             return os::SetWindowPos(w.main_window, after, 0, 0, 0, 0,
                                     os::SWP_NOSIZE | os::SWP_NOMOVE) != os::FALSE;
         }},
        {sim::Op::kSetForegroundWindow,
         [](World& w) {
             // Picks whichever window is not in the foreground, so the call never asks for the
             // state it already has.
             os::Window target =
                 os::GetForegroundWindow() == w.main_window ? w.taskbar : w.main_window;
             return os::SetForegroundWindow(target) != os::FALSE;
         }},
        {sim::Op::kPostMessageW,
         [](World& w) { return os::PostMessageW(w.main_window, os::WM_USER, 0, 0) != os::FALSE; }},
        {sim::Op::kLoadStringW,
         [](World&) {
             wchar_t buffer[16];
             // Seven is the length of the string for id 103 without its terminator, and 16
             // characters leave room for it uncut.
             return os::LoadStringW(nullptr, 103, buffer, 16) == 7;
         }},
        {sim::Op::kCreateThread,
         [](World&) { return os::CreateThread(&Nothing, nullptr, 0) != nullptr; }},
        {sim::Op::kCeSetThreadPriority,
         [](World& w) { return os::CeSetThreadPriority(w.thread, 200) != os::FALSE; }},
        {sim::Op::kCreateEventW,
         [](World&) { return os::CreateEventW(os::FALSE, os::FALSE, nullptr) != nullptr; }},
        {sim::Op::kWaitForMultipleObjects,
         [](World& w) {
             // The zero time-out makes this a poll. The event is the only handle and is signalled,
             // so success is index 0, and every other result counts as failure.
             return os::WaitForMultipleObjects(1, &w.signalled, os::FALSE, 0) == os::WAIT_OBJECT_0;
         }},
        {sim::Op::kCreateMutexW,
         [](World&) { return os::CreateMutexW(os::FALSE, nullptr) != nullptr; }},
        {sim::Op::kReleaseMutex,
         [](World&) { return os::ReleaseMutex(os::CreateMutexW(os::TRUE, nullptr)) != os::FALSE; }},
        {sim::Op::kCloseHandle,
         [](World&) {
             // The event is created only to be closed. Creating it is a different operation from
             // the armed one, so it neither uses up the fault nor adds to the count.
             return os::CloseHandle(os::CreateEventW(os::FALSE, os::FALSE, nullptr)) != os::FALSE;
         }},
        {sim::Op::kCreateFileW,
         [](World&) {
             // The test registers TST1: before boot. Failure shows as INVALID_HANDLE_VALUE here,
             // not as null as with the other creating calls.
             return os::CreateFileW(L"TST1:", os::GENERIC_READ, 0, os::OPEN_EXISTING, 0) !=
                    os::INVALID_HANDLE_VALUE;
         }},
        {sim::Op::kDeviceIoControl,
         [](World& w) {
             std::uint8_t in[4] = {};
             return os::DeviceIoControl(w.file, 1, in, sizeof in, nullptr, 0, nullptr) != os::FALSE;
         }},
        {sim::Op::kCreateMsgQueue,
         [](World&) {
             os::MsgQueueOptions options = QueueOptions();
             return os::CreateMsgQueue(nullptr, &options) != nullptr;
         }},
        {sim::Op::kReadMsgQueue,
         [](World& w) {
             // Puts a resume record into the queue first. Without it a read with a zero time-out
             // would fail on the empty queue, and that could not be told from a missing success.
             w.device->Resume();
             std::uint8_t buffer[64];
             os::Dword read = 0;
             os::Dword flags = 0;
             return os::ReadMsgQueue(w.queue, buffer, sizeof buffer, &read, 0, &flags) != os::FALSE;
         }},
        {sim::Op::kCloseMsgQueue,
         [](World&) {
             os::MsgQueueOptions options = QueueOptions();
             // As with CloseHandle, the queue is made on the spot, so only the close meets the
             // armed fault.
             return os::CloseMsgQueue(os::CreateMsgQueue(nullptr, &options)) != os::FALSE;
         }},
        {sim::Op::kRequestPowerNotifications,
         [](World& w) {
             return os::RequestPowerNotifications(w.queue, os::PBT_RESUME) != nullptr;
         }},
        {sim::Op::kStopPowerNotifications,
         [](World& w) {
             os::Handle n = os::RequestPowerNotifications(w.queue, os::PBT_RESUME);
             // This call returns an error code and not a BOOL, so zero, ERROR_SUCCESS, is the good
             // result.
             return os::StopPowerNotifications(n) == os::ERROR_SUCCESS;
         }},
    };
}

// The two ways to arm. Over four calls, kFailNextTwo gives fail, fail, pass, pass, and
// kFailThirdCall gives pass, pass, fail, pass.
enum class Arming { kFailNextTwo, kFailThirdCall };

// Holds the operation and not its lambda, which keeps the parameter easy to copy and print. The
// test looks the call up again in Cases().
struct FaultCase {
    sim::Op op;
    Arming arming;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter of a
// failing test.
void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << sim::OpName(c.op)
         << (c.arming == Arming::kFailNextTwo ? ", the next two calls" : ", the third call");
}

// Crosses each row of Cases() with both armings, giving two tests per operation.
std::vector<FaultCase> FaultCases() {
    std::vector<FaultCase> out;
    for (const OpCase& c : Cases()) {
        out.push_back({c.op, Arming::kFailNextTwo});
        out.push_back({c.op, Arming::kFailThirdCall});
    }
    return out;
}

class EveryOperation : public testing::TestWithParam<FaultCase> {};

INSTANTIATE_TEST_SUITE_P(Faults, EveryOperation, testing::ValuesIn(FaultCases()),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                             // GoogleTest wants unique names of letters, digits and underscores.
                             // The suffix keeps the two tests of one operation apart.
                             return std::string(sim::OpName(info.param.op)) +
                                    (info.param.arming == Arming::kFailNextTwo ? "FailNextTwo"
                                                                               : "FailThirdCall");
                         });

TEST(FaultTable, CoversEveryOperationThatCanFail) {
    // One flag for each value below kCount, indexed by the operation's number. This relies on the
    // operations being numbered from zero without gaps.
    std::vector<bool> covered(static_cast<std::size_t>(sim::Op::kCount), false);
    for (const OpCase& c : Cases()) {
        covered[static_cast<std::size_t>(c.op)] = true;
    }
    for (std::size_t i = 0; i < covered.size(); ++i) {
        EXPECT_TRUE(covered[i]) << sim::OpName(static_cast<sim::Op>(i));
    }
}

// Boots a program that builds the World, arms one fault, and then makes the same call four times
// on the program's main thread. The pattern of successes, the last-error codes, the trace and the
// device's counters must all tell the same story.
TEST_P(EveryOperation, FailsOnCommandWithTheChosenCodeAndATraceEntry) {
    const FaultCase c = GetParam();
    OpCase op_case;
    for (const OpCase& each : Cases()) {
        if (each.op == c.op) {
            op_case = each;
        }
    }
    sim::Device device;
    RecordingDevice model;
    device.RegisterDevice(L"TST1:", &model);
    World world;
    world.device = &device;
    // The taskbar is already there before the program boots, since it belongs to the device.
    world.taskbar = os::FindWindowW(L"HHTaskBar", nullptr);
    Agent program;
    // Everything in this callback runs before the fault is armed. Moved after the arming, a setup
    // call of the armed operation would use up the fault.
    program.Boot(device, &FindString, [&] {
        simtest::RegisterTestClass(L"FaultWindow");
        world.main_window = simtest::MakeWindow(L"FaultWindow", "main", simtest::kFullScreen, true);
        world.thread = os::CreateThread(&Nothing, nullptr, 0);
        world.signalled = os::CreateEventW(os::TRUE, os::TRUE, nullptr);
        world.file = os::CreateFileW(L"TST1:", os::GENERIC_READ, 0, os::OPEN_EXISTING, 0);
        os::MsgQueueOptions options = QueueOptions();
        world.queue = os::CreateMsgQueue(nullptr, &options);
        // Without this subscription the resume in the kReadMsgQueue case would leave the queue
        // empty.
        os::RequestPowerNotifications(world.queue, os::PBT_RESUME);
    });
    ASSERT_NE(world.main_window, nullptr);
    ASSERT_NE(world.file, os::INVALID_HANDLE_VALUE);

    if (c.arming == Arming::kFailNextTwo) {
        device.FailNext(c.op, 2, kFaultCode);
    } else {
        // The 3 counts from the arming and not from boot: CreateEventW has already been called
        // once during setup, yet the third call in the loop below is the one expected to fail.
        device.FailCall(c.op, 3, kFaultCode);
    }
    // Setup may already have called this operation, so both the count and the trace are compared
    // against their values at this point.
    const std::uint32_t calls_before = device.Calls(c.op);
    const std::size_t trace_before = device.TraceSize();
    std::vector<bool> succeeded;
    std::vector<os::Dword> errors;
    program.Run([&] {
        for (int i = 0; i < 4; ++i) {
            // A fresh, unrelated success first, so that the code read afterwards is the call's.
            if (c.op == sim::Op::kCreateEventW) {
                // When CreateEventW is the armed operation it cannot also serve as the unrelated
                // success: it would use up the fault and double the count, so a mutex is created
                // instead.
                os::CreateMutexW(os::FALSE, nullptr);
            } else {
                os::CreateEventW(os::FALSE, os::FALSE, nullptr);
            }
            // A failed ASSERT leaves only the lambda, not the test. The shorter result vector then
            // fails the comparison with the expected pattern.
            ASSERT_EQ(os::GetLastError(), os::ERROR_SUCCESS);
            succeeded.push_back(op_case.call(world));
            errors.push_back(os::GetLastError());
        }
    });
    ASSERT_TRUE(device.Settle());

    const std::vector<bool> expected = c.arming == Arming::kFailNextTwo
                                           ? std::vector<bool>{false, false, true, true}
                                           : std::vector<bool>{true, true, false, true};
    EXPECT_EQ(succeeded, expected);
    // Bounded by both sizes because the EXPECT above does not stop the test when the lengths
    // differ.
    for (std::size_t i = 0; i < errors.size() && i < expected.size(); ++i) {
        // Checks both directions: a failed call leaves the chosen code, and a successful one does
        // not.
        EXPECT_EQ(errors[i] == kFaultCode, !expected[i]) << "call " << i << " error " << errors[i];
    }
    std::vector<std::int64_t> fault_codes;
    for (const sim::TraceEntry& e : device.TraceSince(trace_before)) {
        if (e.kind == sim::TraceKind::kFault) {
            // A fault entry carries the operation's name as its text and the injected code as its
            // number.
            EXPECT_EQ(e.text.View(), sim::OpName(c.op));
            fault_codes.push_back(e.number);
        }
    }
    const std::size_t failures = c.arming == Arming::kFailNextTwo ? 2 : 1;
    // The parentheses matter: they build `failures` copies of the code, such as {0x1234, 0x1234}
    // for two, where braces would list the two values as elements.
    EXPECT_EQ(fault_codes, std::vector<std::int64_t>(failures, kFaultCode));
    EXPECT_EQ(device.FaultsInjected(), failures);
    // Calls that fail by injection count as well, so the total is four under either arming.
    EXPECT_EQ(device.Calls(c.op) - calls_before, 4u);
}

// Converts each operation to its name and back. Two operations sharing a name would show up here,
// as the name could lead back to only one of them.
TEST(FaultNames, EveryOperationHasANameThatReadsBack) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(sim::Op::kCount); ++i) {
        auto op = static_cast<sim::Op>(i);
        std::optional<sim::Op> back = sim::OpFromName(sim::OpName(op));
        ASSERT_TRUE(back.has_value()) << sim::OpName(op);
        EXPECT_EQ(*back, op);
    }
    EXPECT_FALSE(sim::OpFromName("NoSuchCall").has_value());
}

// `after K`: the next K calls go through and the COUNT after them fail; a count of zero arms
// nothing, and arming again replaces what was armed.
struct AfterCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::uint32_t skip;
    std::uint32_t count;
    std::vector<bool> succeeded;  // six calls in a row
};

void PrintTo(const AfterCase& c, std::ostream* out) {
    *out << c.name;
}

class FaultAfter : public testing::TestWithParam<AfterCase> {};

// In FourSkippedTwoFail the skipped and failing calls fill the six exactly. In MoreSkippedThanMade
// the nine calls to skip are never used up, so the fault stays armed without firing.
INSTANTIATE_TEST_SUITE_P(
    Table, FaultAfter,
    testing::Values(AfterCase{"NoneSkippedTwoFail", 0, 2, {false, false, true, true, true, true}},
                    AfterCase{"TwoSkippedOneFails", 2, 1, {true, true, false, true, true, true}},
                    AfterCase{"FourSkippedTwoFail", 4, 2, {true, true, true, true, false, false}},
                    AfterCase{"OneSkippedThreeFail", 1, 3, {true, false, false, false, true, true}},
                    AfterCase{"MoreSkippedThanMade", 9, 1, {true, true, true, true, true, true}},
                    AfterCase{"CountOfZero", 1, 0, {true, true, true, true, true, true}}),
    [](const testing::TestParamInfo<AfterCase>& info) { return std::string(info.param.name); });

TEST_P(FaultAfter, SkipsKCallsThenFailsCountOfThem) {
    const AfterCase& c = GetParam();
    sim::Device device;
    Agent program;
    program.Boot(device, &FindString);
    // Armed twice: only the second arming counts.
    device.FailAfter(sim::Op::kCreateEventW, 0, 5, kFaultCode);
    // Had the first arming survived, calls one to five would fail. The CountOfZero row expects six
    // successes, so even an arming with a count of zero clears the earlier one.
    device.FailAfter(sim::Op::kCreateEventW, c.skip, c.count, kFaultCode);
    std::vector<bool> succeeded;
    std::vector<os::Dword> errors;
    program.Run([&] {
        for (int i = 0; i < 6; ++i) {
            // Resets the last error through an operation that is not armed, so a code left by the
            // previous round is not read as this round's.
            os::CreateMutexW(os::FALSE, nullptr);
            succeeded.push_back(os::CreateEventW(os::FALSE, os::FALSE, nullptr) != nullptr);
            errors.push_back(os::GetLastError());
        }
    });
    ASSERT_TRUE(device.Settle());
    EXPECT_EQ(succeeded, c.succeeded);
    for (std::size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(errors[i] == kFaultCode, !c.succeeded[i]) << "call " << i;
    }
    const auto failed =
        static_cast<std::uint32_t>(std::count(c.succeeded.begin(), c.succeeded.end(), false));
    EXPECT_EQ(device.FaultsInjected(), failed);
    // No earlier count is subtracted, because this program boots without a setup callback and so
    // has created no events before the loop.
    EXPECT_EQ(device.Calls(sim::Op::kCreateEventW), 6u);
}

// The faults are the program's: another program's post or held mutex, which the harness makes,
// neither fails nor counts as one of the program's calls.
TEST(FaultsOfTheProgram, TheWorldsOwnCallsNeitherFailNorCount) {
    sim::Device device;
    os::Window window = nullptr;
    Agent program;
    program.Boot(device, &FindString, [&] {
        simtest::RegisterTestClass(L"FaultWindow");
        window = simtest::MakeWindow(L"FaultWindow", "main", simtest::kFullScreen, true);
    });
    // One post is to be let through and the next to fail. If the harness's own post and broadcast
    // counted, they would use up both, and the program's posts below would both succeed.
    device.FailAfter(sim::Op::kPostMessageW, 1, 1, kFaultCode);
    device.FailNext(sim::Op::kCreateMutexW, 1, kFaultCode);
    EXPECT_TRUE(device.Post(window, os::WM_USER, 0, 0));
    device.Broadcast(os::WM_USER, 0, 0);
    device.HoldMutex(L"SomeoneElses");
    ASSERT_TRUE(device.Settle());
    EXPECT_EQ(device.FaultsInjected(), 0u);
    // Zero although a post and a broadcast were made: they came from the device and not through
    // the program's os calls.
    EXPECT_EQ(device.Calls(sim::Op::kPostMessageW), 0u);
    // The program's own calls: the first post goes through, the second fails, and so does the
    // mutex armed for its next call.
    std::vector<bool> succeeded;
    program.Run([&] {
        succeeded.push_back(os::PostMessageW(window, os::WM_USER, 0, 0) != os::FALSE);
        succeeded.push_back(os::PostMessageW(window, os::WM_USER, 0, 0) != os::FALSE);
        succeeded.push_back(os::CreateMutexW(os::FALSE, nullptr) != nullptr);
    });
    ASSERT_TRUE(device.Settle());
    EXPECT_EQ(succeeded, (std::vector<bool>{true, false, false}));
    // One fault from the second post and one from the mutex.
    EXPECT_EQ(device.FaultsInjected(), 2u);
}

}  // namespace
