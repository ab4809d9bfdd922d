#include "tools/sim/options.h"

#include "tools/sim/scenario.h"

namespace sim::tool {
namespace {

// The screen sizes the window system can represent sensibly; anything else is a typing mistake.
constexpr std::uint64_t kMaxScreenSide = 8192;
constexpr std::uint64_t kMaxStopAtMs = 1'000'000'000'000ull;

bool ParseScreen(std::string_view text, Options* options, std::string* error) {
    std::size_t x = text.find('x');
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::string why;
    if (x == std::string_view::npos ||
        !ParseNumber(text.substr(0, x), kMaxScreenSide, &width, &why) ||
        !ParseNumber(text.substr(x + 1), kMaxScreenSide, &height, &why) || width == 0 ||
        height == 0) {
        *error = "--screen takes WIDTHxHEIGHT in pixels, 1 to " + std::to_string(kMaxScreenSide) +
                 " each, such as 480x272; found \"" + std::string(text) + "\"";
        return false;
    }
    options->screen_width = static_cast<int>(width);
    options->screen_height = static_cast<int>(height);
    return true;
}

}  // namespace

OptionsResult ParseOptions(std::span<const std::string_view> arguments) {
    OptionsResult result;
    Options& o = result.options;
    auto fail = [&](std::string message) {
        result.error = std::move(message);
        return result;
    };
    bool scenario = false;
    bool interactive = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view option = arguments[i];
        auto value = [&](std::string_view* out) {
            if (i + 1 >= arguments.size()) {
                return false;
            }
            *out = arguments[++i];
            return true;
        };
        auto number = [&](std::uint64_t max, std::uint64_t* out) -> std::optional<std::string> {
            std::string_view text;
            if (!value(&text)) {
                return std::string(option) + " needs a value";
            }
            std::string why;
            if (!ParseNumber(text, max, out, &why)) {
                return std::string(option) + ": \"" + std::string(text) + "\" " + why;
            }
            return std::nullopt;
        };
        std::string_view text;
        std::uint64_t n = 0;
        if (option == "--help" || option == "-h") {
            o.mode = Mode::kHelp;
            return result;
        } else if (option == "--scenario") {
            if (!value(&text) || text.empty()) {
                return fail("--scenario needs a file name, or - for standard input");
            }
            o.scenario_path = std::string(text);
            scenario = true;
        } else if (option == "--interactive") {
            interactive = true;
        } else if (option == "--trace") {
            if (!value(&text)) {
                return fail("--trace needs text or json");
            }
            if (text == "text") {
                o.format = TraceFormat::kText;
            } else if (text == "json") {
                o.format = TraceFormat::kJson;
            } else {
                return fail("--trace takes text or json, found \"" + std::string(text) + "\"");
            }
        } else if (option == "--out") {
            if (!value(&text) || text.empty()) {
                return fail("--out needs a file name");
            }
            o.out_path = std::string(text);
        } else if (option == "--seed") {
            if (auto e = number(UINT64_MAX, &o.seed)) {
                return fail(*e);
            }
        } else if (option == "--realtime") {
            o.realtime = true;
        } else if (option == "--stop-at") {
            if (auto e = number(kMaxStopAtMs, &n)) {
                return fail(*e);
            }
            o.stop_at_ms = n;
        } else if (option == "--screen") {
            if (!value(&text)) {
                return fail("--screen needs WIDTHxHEIGHT");
            }
            std::string error;
            if (!ParseScreen(text, &o, &error)) {
                return fail(error);
            }
        } else if (option == "--tick-start") {
            if (auto e = number(0xFFFFFFFFu, &n)) {
                return fail(*e);
            }
            o.tick_start_ms = static_cast<std::uint32_t>(n);
        } else {
            return fail("unknown option \"" + std::string(option) + "\"");
        }
    }
    if (scenario && interactive) {
        return fail("--scenario and --interactive cannot be used together");
    }
    o.mode = interactive ? Mode::kInteractive : scenario ? Mode::kScenario : Mode::kDemo;
    return result;
}

std::string_view Usage() {
    return R"(usage: zeltavo-sim [options]
Runs the camera viewer on the simulated device and prints what the device does.

  (no options)        run the built-in demo scenario and print the timeline
  --scenario FILE     run a scenario file (- reads standard input)
  --interactive       real time: read commands as they are typed, print the trace as it happens
                      (help lists the commands, state shows the device, quit ends)
  --trace text|json   a timeline for people (default) or JSON lines for tools
  --out FILE          write the trace to FILE instead of standard output
  --seed N            seed of the deterministic scheduler (default 1; 0 runs by priority)
  --realtime          run the scenario under the real-time scheduler
  --stop-at MS        end the simulation at that virtual time
  --screen WxH        screen size (default 480x272)
  --tick-start MS     starting value of the tick count (to try its wrap)

Exit status: the program's exit code (0 while it still runs) when every expect held;
1 when an expect failed or the program did not settle; 2 for a usage error or a malformed
scenario.
)";
}

}  // namespace sim::tool
