// The command line of zeltavo-sim.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tools/sim/trace_format.h"

namespace sim::tool {

enum class Mode : std::uint8_t { kDemo, kScenario, kInteractive, kHelp };

struct Options {
    Mode mode = Mode::kDemo;
    std::string scenario_path;  // "-" for standard input
    TraceFormat format = TraceFormat::kText;
    std::string out_path;  // empty: standard output
    std::uint64_t seed = 1;
    bool realtime = false;
    std::optional<std::uint64_t> stop_at_ms;
    int screen_width = 480;
    int screen_height = 272;
    std::uint32_t tick_start_ms = 0;
};

struct OptionsResult {
    Options options;
    std::optional<std::string> error;  // a usage error, in one line
};

// The arguments after the program's name.
OptionsResult ParseOptions(std::span<const std::string_view> arguments);

std::string_view Usage();

}  // namespace sim::tool
