// `zeltavo-sim --interactive` without the live window.
#pragma once

#include "tools/sim/options.h"

namespace sim::tool {

// A session of commands typed on standard input: with line editing, completion and a history on
// a terminal, plain lines from a pipe. Returns the exit status.
int RunInteractive(const Options& o);

}  // namespace sim::tool
