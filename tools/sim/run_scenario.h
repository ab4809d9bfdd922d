// `zeltavo-sim --scenario FILE` and the built-in demo.
#pragma once

#include <string_view>

#include "tools/sim/options.h"

namespace sim::tool {

// Plays the scenario `text`, read from `file_name` (the name its messages and trace give), in
// the live window with --window. Returns the exit status.
int RunScenarioText(const Options& o, std::string_view file_name, std::string_view text);

}  // namespace sim::tool
