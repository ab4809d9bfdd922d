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

void Act(sim::Device& device, fuzz::InputReader& input) {
    const auto action =
        static_cast<Action>(input.Byte() % static_cast<std::uint8_t>(Action::kCount));
    switch (action) {
        case Action::kSend:
        case Action::kPost:
        case Action::kBroadcast: {
            const os::Uint message = ReadMessage(input);
            const auto wParam = static_cast<os::WParam>(input.Dword());
            const auto lParam = static_cast<os::LParam>(static_cast<std::int32_t>(input.Dword()));
            if (action == Action::kSend) {
                device.Send(device.MainWindow(), message, wParam, lParam);
            } else if (action == Action::kPost) {
                device.Post(device.MainWindow(), message, wParam, lParam);
            } else {
                device.Broadcast(message, wParam, lParam);
            }
            break;
        }
        case Action::kPlugIn:
            device.Driver().PlugIn();
            break;
        case Action::kPlugOut:
            device.Driver().PlugOut();
            break;
        case Action::kPictureLocked:
            device.Driver().PictureLocked();
            break;
        case Action::kPictureLost:
            device.Driver().PictureLost();
            break;
        case Action::kTap:
        case Action::kDoubleTap: {
            // A little past the screen's edges too.
            const int x = input.Word() % 500;
            const int y = input.Word() % 300;
            if (action == Action::kTap) {
                device.Tap(x, y);
            } else {
                device.DoubleTap(x, y);
            }
            break;
        }
        case Action::kAdvance:
            device.Advance(input.Word() & kMaxAdvanceMs);
            break;
        case Action::kSettle:
            fuzz::SettleOrDie(device);
            break;
        case Action::kSuspend:
            device.Suspend();
            break;
        case Action::kResume:
            device.Resume();
            break;
        case Action::kPowerOff:
            device.PowerOff();
            break;
        case Action::kRefuse: {
            const std::uint8_t choice = input.Byte();
            const std::uint32_t command = kRefusable[(choice & 0x0F) % std::size(kRefusable)];
            device.Driver().Refuse(command, 1 + (choice >> 4) % kMaxRefusals);
            break;
        }
        case Action::kCount:
            break;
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
