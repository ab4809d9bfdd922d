// What each scenario command that acts on the device does to it: the world's inputs (the camera,
// the power manager, the touch screen, other programs' messages), the faults and the set-up that
// can only be applied once the device exists. The runner, the message fuzzer and the fault
// matrix all act on the device through it, so that a command means the same to each of them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/sim/harness.h"
#include "tools/scenario/scenario.h"

namespace sim::tool {

// The named mutex whose existence marks a running copy of the program.
inline constexpr const wchar_t* kInstanceMutexName = L"ZeltavoInstance";

// Carries out a command on the device, without recording it or letting time pass. Commands that
// only the runner can carry out (start, wait, settle, the block's ends, checks, snapshots) and
// set-up already made part of the device's options (no-driver, no-taskbar) do nothing here.
// `record` is the buffer a raw power record is written into, kept by a caller that delivers many
// so that it grows to the longest once; null: a buffer of the call's own.
void Apply(Device& device, const Command& command, std::vector<std::uint8_t>* record = nullptr);

// Who delivers an input of a together block: the driver, the power manager, a finger, or
// another program.
ActorKind ActorFor(CommandKind kind);

}  // namespace sim::tool
