/*
 * Turns one scenario command into the matching call on the simulated device or its capture driver,
 * and tells which kind of actor delivers a given input. The runner records a command's input entry
 * first and then calls Apply, directly for a command that stands alone, or inside an actor's
 * callback for an input of a together block, where ActorFor chooses the actor. Neither function
 * keeps state between calls; only a record buffer lent by the caller outlives one.
 */
#include "tools/runner/apply.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/devices/capture_driver.h"

namespace sim::tool {

void Apply(Device& d, const Command& c, std::vector<std::uint8_t>* record_buffer) {
    switch (c.kind) {
        case CommandKind::kNoDriver:
        case CommandKind::kNoTaskbar:
            // Already part of the device's options when it was created.
            break;
        case CommandKind::kAnotherInstance:
            d.HoldMutex(kInstanceMutexName);
            break;
        case CommandKind::kFail:
            d.FailAfter(c.op, c.skip, c.count, c.error);
            break;
        case CommandKind::kRefuse:
            d.Driver().Refuse(c.camera_command, c.count);
            break;
        case CommandKind::kPlugIn:
            d.Driver().PlugIn();
            break;
        case CommandKind::kPlugOut:
            d.Driver().PlugOut();
            break;
        case CommandKind::kImage:
            d.Driver().PictureLocked();
            break;
        case CommandKind::kLoss:
            d.Driver().PictureLost();
            break;
        case CommandKind::kSuspend:
            d.Suspend();
            break;
        case CommandKind::kPowerOff:
            d.PowerOff();
            break;
        case CommandKind::kResume:
            d.Resume();
            break;
        case CommandKind::kPower: {
            std::vector<std::uint8_t> own;
            // Without a lent buffer the record goes into a local one, so power inputs delivered by
            // separate actors of a block never share storage.
            std::vector<std::uint8_t>& record = record_buffer != nullptr ? *record_buffer : own;
            std::uint8_t header[16];
            const std::size_t size = Device::WritePowerRecord(c.message, c.flags, u"", header);
            const std::size_t length = c.length ? *c.length : size;
            // The scenario may ask for a length other than the built record's. With a built size
            // of 12, a length of 4 keeps the first 4 bytes, and a length of 40 keeps all 12
            // followed by 28 zeros. The assign also wipes what an earlier, longer record left in a
            // reused buffer.
            record.assign(length, 0);
            // An empty vector's data() may be null, which memcpy does not accept even for zero
            // bytes.
            if (length > 0) {
                std::memcpy(record.data(), header, std::min(size, length));
            }
            d.DeliverPowerRecord(record);
            break;
        }
        case CommandKind::kTap:
        case CommandKind::kDoubleTap: {
            // Each coordinate defaults on its own: on a 240 by 320 screen, a tap with only x = 10
            // lands at 10, 160.
            const int x = c.x.value_or(d.Options().screen_width / 2);
            const int y = c.y.value_or(d.Options().screen_height / 2);
            if (c.kind == CommandKind::kTap) {
                d.Tap(x, y);
            } else {
                d.DoubleTap(x, y);
            }
            break;
        }
        case CommandKind::kSend:
        case CommandKind::kPost: {
            const os::Window window = d.MainWindow();
            if (window == nullptr) {
                d.Note("the program has no window to receive the message");
                break;
            }
            const auto wparam = static_cast<os::WParam>(c.wparam);
            const auto lparam = static_cast<os::LParam>(c.lparam);
            if (c.kind == CommandKind::kSend) {
                d.Send(window, c.message, wparam, lparam);
            } else if (!d.Post(window, c.message, wparam, lparam)) {
                d.Note("the post did not reach the program's window");
            }
            break;
        }
        case CommandKind::kBroadcast:
            d.Broadcast(c.message, static_cast<os::WParam>(c.wparam),
                        static_cast<os::LParam>(c.lparam));
            break;
        // The runner handles these itself, but an auto-settle held until the device exists does
        // come through here when the held commands are replayed, so it must stay without effect.
        case CommandKind::kStart:
        case CommandKind::kWait:
        case CommandKind::kSettle:
        case CommandKind::kAutoSettle:
        case CommandKind::kTogether:
        case CommandKind::kEnd:
        case CommandKind::kExpect:
        case CommandKind::kSnapshot:
            break;
    }
}

ActorKind ActorFor(CommandKind kind) {
    switch (kind) {
        case CommandKind::kPlugIn:
        case CommandKind::kPlugOut:
        case CommandKind::kImage:
        case CommandKind::kLoss:
            return ActorKind::kDriver;
        case CommandKind::kSuspend:
        case CommandKind::kPowerOff:
        case CommandKind::kResume:
        case CommandKind::kPower:
            return ActorKind::kPowerManager;
        case CommandKind::kTap:
        case CommandKind::kDoubleTap:
            return ActorKind::kFinger;
        // Send, post and broadcast end up here, as does a new kind until it is given a case above.
        default:
            return ActorKind::kOtherProgram;
    }
}

}  // namespace sim::tool
