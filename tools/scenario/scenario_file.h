// Reads a scenario from a file or standard input in bounded pieces, so that a huge file, a
// device that never ends or a folder given by mistake is refused with a clear reason instead of
// filling the memory or passing for an empty scenario.
#pragma once

#include <string>

namespace sim::tool {

// Reads the scenario at `path` ("-": standard input) into `text`, refusing it as soon as it passes
// kMaxScenarioBytes. On failure `error` holds one line that names the file and the reason.
bool ReadScenarioFile(const std::string& path, std::string* text, std::string* error);

}  // namespace sim::tool
