// `zeltavo-sim --control SOCKET`.
#pragma once

#include "tools/sim/options.h"

namespace sim::tool {

// A session driven through --control SOCKET: each request a command of the scenario language (or
// query-state, help, quit), answered on the socket, and every trace entry sent as an event as it
// is written; the trace goes to --out or standard output as in any run. Returns the exit status.
int RunControlled(const Options& o);

}  // namespace sim::tool
