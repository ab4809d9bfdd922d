// `zeltavo-sim soak`.
#pragma once

#include "tools/sim/options.h"

namespace sim::tool {

// A soak: `--check FILE` (that scenario under the invariants), `--print-scenario`, one seed in
// this process (`--in-process`), or the seeds each in a child process of its own. Returns the
// exit status.
int RunSoak(const Options& o);

}  // namespace sim::tool
