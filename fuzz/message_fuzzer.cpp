// Fuzzes what other programs and the world around the device do to the program: messages sent,
// posted and broadcast with any number and parameters, interleaved with the camera's events,
// taps, the passing of time, power changes and driver refusals.
//
// An input is a run of actions, each an action byte followed by its operands. A message number
// is either one of the numbers the program or the platform gives a meaning (a selector byte
// below 0x80) or any 32-bit number (a selector with the high bit, then four bytes).
//
// The messages that end the program are left out: the exit request, WM_DESTROY, WM_QUIT, and
// WM_CLOSE, whose default handling on the device destroys the window. Ending is the right answer
// to them, and a device whose program has ended has nothing left to fuzz for every later input of
// the run. The program must therefore never exit here.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "app/app_state.h"
#include "app/messages.h"
#include "fuzz/fuzz_device.h"
#include "platform/os.h"
#include "platform/sim/devices/capture_driver.h"
#include "platform/sim/harness.h"
#include "protocol/names.h"
#include "tools/runner/apply.h"
#include "tools/scenario/scenario.h"

namespace {

enum class Action : std::uint8_t {
    kSend,
    kPost,
    kBroadcast,
    kPlugIn,
    kPlugOut,
    kPictureLocked,
    kPictureLost,
    kTap,
    kDoubleTap,
    kAdvance,
    kSettle,
    kSuspend,
    kResume,
    kPowerOff,
    kRefuse,
    kCount,
};

// The numbers the program or the platform gives a meaning, and a few beside them that name
// nothing the program handles: the platform's messages that leave the program running, the other
// mouse button's press and release, the program's own messages, and the numbers just past the
// last of each.
const std::vector<os::Uint>& KnownMessages() {
    static const std::vector<os::Uint> messages = [] {
        std::vector<os::Uint> known(sim::tool::PlatformMessages().begin(),
                                    sim::tool::PlatformMessages().end());
        known.insert(known.end(), {os::WM_RBUTTONDOWN, os::WM_RBUTTONUP, os::WM_USER + 1});
        known.insert(known.end(), sim::tool::ProgramMessages().begin(),
                     sim::tool::ProgramMessages().end());
        known.push_back(WM_VIDEO_SUSPEND + 1);
        return known;
    }();
    return messages;
}

constexpr std::uint8_t kAnyNumber = 0x80;

// Camera commands a driver may refuse; 0 refuses whichever comes next. A refusal's byte picks
// the command with its low four bits and adds refusals with its high four.
constexpr std::uint32_t kRefusable[] = {0, sim::kCameraInit, sim::kCameraConfig, sim::kCameraStart,
                                        sim::kCameraStop};
constexpr std::uint8_t kMaxRefusals = 3;

// Enough to cross the two-second tap window and the one-second resume delay, in small steps.
constexpr std::uint16_t kMaxAdvanceMs = 4095;

os::Uint ReadMessage(fuzz::InputReader& input) {
    const std::uint8_t selector = input.Byte();
    const std::vector<os::Uint>& known = KnownMessages();
    const os::Uint message =
        (selector & kAnyNumber) != 0 ? input.Dword() : known[selector % known.size()];
    return sim::tool::EndsTheProgram(message) ? os::WM_NULL : message;
}

// The world's part of an action as the scenario command that does it, so that the fuzzer acts on
// the device exactly as a scenario does (sim::tool::Apply); the passing of time is the fuzzer's.
sim::tool::Command CommandOf(Action action, fuzz::InputReader& input) {
    using sim::tool::CommandKind;
    sim::tool::Command c;
    switch (action) {
        case Action::kSend:
        case Action::kPost:
        case Action::kBroadcast:
            c.kind = action == Action::kSend   ? CommandKind::kSend
                     : action == Action::kPost ? CommandKind::kPost
                                               : CommandKind::kBroadcast;
            c.message = ReadMessage(input);
            c.wparam = input.Dword();
            // Sign-extended, as a negative LPARAM of a 32-bit program reaches a wider one.
            c.lparam = static_cast<std::uint64_t>(
                static_cast<std::int64_t>(static_cast<std::int32_t>(input.Dword())));
            break;
        case Action::kPlugIn:
            c.kind = CommandKind::kPlugIn;
            break;
        case Action::kPlugOut:
            c.kind = CommandKind::kPlugOut;
            break;
        case Action::kPictureLocked:
            c.kind = CommandKind::kImage;
            break;
        case Action::kPictureLost:
            c.kind = CommandKind::kLoss;
            break;
        case Action::kTap:
        case Action::kDoubleTap:
            c.kind = action == Action::kTap ? CommandKind::kTap : CommandKind::kDoubleTap;
            // A little past the screen's edges too.
            c.x = input.Word() % 500;
            c.y = input.Word() % 300;
            break;
        case Action::kSuspend:
            c.kind = CommandKind::kSuspend;
            break;
        case Action::kResume:
            c.kind = CommandKind::kResume;
            break;
        case Action::kPowerOff:
            c.kind = CommandKind::kPowerOff;
            break;
        case Action::kRefuse: {
            const std::uint8_t choice = input.Byte();
            c.kind = CommandKind::kRefuse;
            c.camera_command = kRefusable[(choice & 0x0F) % std::size(kRefusable)];
            c.count = 1 + (choice >> 4) % kMaxRefusals;
            break;
        }
        case Action::kAdvance:
        case Action::kSettle:
        case Action::kCount:
            c.kind = CommandKind::kSettle;
            break;
    }
    return c;
}

void Act(sim::Device& device, fuzz::InputReader& input) {
    const auto action =
        static_cast<Action>(input.Byte() % static_cast<std::uint8_t>(Action::kCount));
    if (action == Action::kAdvance) {
        device.Advance(input.Word() & kMaxAdvanceMs);
    } else if (action == Action::kSettle) {
        fuzz::SettleOrDie(device);
    } else {
        sim::tool::Apply(device, CommandOf(action, input));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::BootDevice();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::Device& device = fuzz::BootDevice();
    const std::size_t trace_start = device.TraceSize();
    fuzz::InputReader input(data, size);
    while (!input.Empty()) {
        Act(device, input);
        fuzz::CheckInvariants(device);
    }
    fuzz::SettleOrDie(device);
    fuzz::CheckInvariants(device);
    fuzz::PrintDebugLinesIfAsked(device, trace_start);
    // Refusals belong to the input that armed them; one left unused would refuse a command of
    // the next input.
    device.Driver().Refuse(0, 0);
    return 0;
}
