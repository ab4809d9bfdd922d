// The screen checks, the simulator's alone: they read the device's composed pixels (the program's
// window, the driver's picture, the taskbar), which the real platform's stand-ins do not draw.
#pragma once

#include <string>

#include "platform/sim/harness.h"
#include "tools/scenario/checks.h"
#include "tools/scenario/scenario.h"

namespace sim::tool {

// What a screen check or a snapshot finds on a device created without its screen model.
inline constexpr const char* kNoScreenModel = "the device runs without its screen model";

// What a reference image or a snapshot finds where the run was given no image files.
inline constexpr const char* kNoImageFiles =
    "this run reads and writes no image files (the scenario is for zeltavo-sim itself)";

// Judges `expect screen ... at X Y` and `expect screen matches FILE`; `reference_path` is the
// latter's file, found as the scenario names it and read through `files` (null: kNoImageFiles).
// A screen that does not match its reference is written beside it, with an image of where the
// two differ, and the verdict says where.
Verdict JudgeScreen(const Command& c, Device& device, const std::string& reference_path,
                    const ImageFiles* files);

}  // namespace sim::tool
