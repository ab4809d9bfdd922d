// The exit statuses of zeltavo-sim, by name.
#pragma once

namespace sim::tool {

// Every expect and every invariant held (a run of the program ends with the program's own exit
// code instead, when it has one to give).
inline constexpr int kSuccessStatus = 0;
// An expect or an invariant did not hold.
inline constexpr int kCheckFailedStatus = 1;
// A usage error or input that cannot be run, on which nothing else has happened.
inline constexpr int kUsageErrorStatus = 2;
// Output that could not be written whole: the trace, the summary, --out or a snapshot of the
// screen.
inline constexpr int kOutputErrorStatus = 3;

}  // namespace sim::tool
