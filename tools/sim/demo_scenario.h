// The built-in demo: the text of scenarios/demo.scn, embedded when the tool is built so that
// the file stays the one source of it.
#pragma once

#include <string_view>

namespace sim::tool {

std::string_view DemoScenario();

}  // namespace sim::tool
