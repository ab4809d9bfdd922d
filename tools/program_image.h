// The camera viewer as the simulated device boots it: its entry point, its string table and what
// puts its state back as it was at load time. The simulator command, the bench, the fuzzers and
// the tests all boot this one program.
#pragma once

#include "app/app.h"
#include "app/app_state.h"
#include "platform/sim/harness.h"
#include "resources/string_table.h"

namespace sim::tool {

inline sim::ProgramImage ViewerProgram() {
    return sim::ProgramImage{&WinMain, &FindStringResource, &ReloadAppState};
}

}  // namespace sim::tool
