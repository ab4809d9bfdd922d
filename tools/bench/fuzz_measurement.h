// The bench's figure for the structured fuzz target: executions per second on one core of what
// the target does with each input, beside the same scenarios run from their text.
#pragma once

namespace bench {

// Prints `fuzz_scenario_executions_per_s` and its baseline `fuzz_scenario_text_runs_per_s`.
// Makes a device per input, so it needs a device that can be made many times in one process.
int MeasureStructuredFuzzTarget();

}  // namespace bench
