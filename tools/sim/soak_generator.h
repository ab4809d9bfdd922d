// The input of a soak: everything the world around the device can do to it, drawn at random from
// a seed and written as scenario commands, so that any run can be printed as a scenario and
// replayed exactly.
//
// A soak scenario turns the settling after each command off. It is a sequence of steps; each
// step is one input, a burst of the same input, a storm of it, or a few different inputs,
// arriving with short waits or none between them, and ends with a settle. Random waits between
// the steps let virtual time pass. The commands depend on the seed and the number of events
// alone, never on what the program does, so the same arguments always give the same scenario.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/sim/scenario.h"

namespace sim::tool {

// A small generator of our own (SplitMix64): the standard library's distributions differ from
// one implementation to the next, and a seed must give the same scenario everywhere.
class SoakRandom {
  public:
    explicit SoakRandom(std::uint64_t seed) : state_(seed) {}

    std::uint64_t Next();
    // A number from 0 to bound - 1; bound must be at least 1.
    std::uint64_t Below(std::uint64_t bound);
    // A number from low to high, both included.
    std::uint64_t Between(std::uint64_t low, std::uint64_t high);
    // True `per_mille` times in a thousand.
    bool Chance(std::uint32_t per_mille);

  private:
    std::uint64_t state_;
};

// The soak's sizes, so that a mistyped argument is a clear error and not an endless run.
inline constexpr std::uint32_t kMaxSoakEvents = 1'000'000;

// Whether a command is an input from the world around the device: the camera, the power
// manager, the touch screen, another program, or a driver refusal. Soak sizes count these.
bool IsInputEvent(CommandKind kind);

// The commands of one soak: the device's set-up, `auto-settle off`, the start, then steps
// holding exactly `events` inputs. The commands carry no line numbers or text; SoakScenarioText
// writes them out.
std::vector<Command> GenerateSoakCommands(std::uint64_t seed, std::uint32_t events);

// The scenario text of a soak: a comment header that names the seed, then one command per line.
std::string SoakScenarioText(std::uint64_t seed, std::uint32_t events,
                             const std::vector<Command>& commands);

// The number of comment lines SoakScenarioText puts before the first command.
inline constexpr std::uint32_t kSoakHeaderLines = 4;

}  // namespace sim::tool
