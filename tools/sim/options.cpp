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

// Bounds that turn a mistyped number into a clear error instead of a run that never ends.
constexpr std::uint64_t kMaxSeedCount = 1'000'000;
constexpr std::uint64_t kMaxJobs = 64;
constexpr std::uint64_t kMaxSeedTimeoutS = 24 * 60 * 60;
constexpr std::uint64_t kMaxRepeat = 10;
constexpr std::uint64_t kMaxSoakEventsOption = 1'000'000;

// "A..B", both included.
bool ParseSeedRange(std::string_view text, SoakOptions* soak, std::string* error) {
    const std::size_t dots = text.find("..");
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::string why;
    if (dots == std::string_view::npos ||
        !ParseNumber(text.substr(0, dots), UINT64_MAX, &first, &why) ||
        !ParseNumber(text.substr(dots + 2), UINT64_MAX, &last, &why) || last < first) {
        *error =
            "--seeds takes FIRST..LAST with FIRST no larger than LAST, such as 1..50; found \"" +
            std::string(text) + "\"";
        return false;
    }
    if (last - first >= kMaxSeedCount) {
        *error = "--seeds: at most " + std::to_string(kMaxSeedCount) + " seeds at a time";
        return false;
    }
    soak->first_seed = first;
    soak->seed_count = last - first + 1;
    return true;
}

// The arguments after `soak` or `explore`.
OptionsResult ParseSoakOptions(Mode mode, std::span<const std::string_view> arguments) {
    OptionsResult result;
    Options& o = result.options;
    SoakOptions& soak = o.soak;
    o.mode = mode;
    const bool explore = mode == Mode::kExplore;
    const std::string name = explore ? "explore" : "soak";
    if (explore) {
        // Seed 0 runs the threads in priority order; the others choose at random.
        soak.first_seed = 0;
        soak.seed_count = 100;
    }
    auto fail = [&](std::string message) {
        result.error = std::move(message);
        return result;
    };
    bool seed_given = false;
    bool range_given = false;
    bool count_given = false;
    bool trace_given = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view option = arguments[i];
        std::string_view text;
        auto value = [&](std::string_view* out) {
            if (i + 1 >= arguments.size()) {
                return false;
            }
            *out = arguments[++i];
            return true;
        };
        auto number = [&](std::uint64_t min, std::uint64_t max,
                          std::uint64_t* out) -> std::optional<std::string> {
            std::string_view digits;
            if (!value(&digits)) {
                return std::string(option) + " needs a value";
            }
            std::string why;
            if (!ParseNumber(digits, max, out, &why)) {
                return std::string(option) + ": \"" + std::string(digits) + "\" " + why;
            }
            if (*out < min) {
                return std::string(option) + " must be at least " + std::to_string(min);
            }
            return std::nullopt;
        };
        auto not_here = [&] { return fail(std::string(option) + " is not an option of " + name); };
        std::uint64_t n = 0;
        if (option == "--help" || option == "-h") {
            o.mode = Mode::kHelp;
            return result;
        } else if (option == "--seed") {
            if (auto e = number(0, UINT64_MAX, &soak.first_seed)) {
                return fail(*e);
            }
            seed_given = true;
        } else if (option == "--seeds") {
            if (!value(&text)) {
                return fail("--seeds needs FIRST..LAST");
            }
            std::string error;
            if (!ParseSeedRange(text, &soak, &error)) {
                return fail(error);
            }
            range_given = true;
        } else if (option == "--seed-count") {
            if (auto e = number(1, kMaxSeedCount, &soak.seed_count)) {
                return fail(*e);
            }
            count_given = true;
        } else if (option == "--jobs") {
            if (auto e = number(1, kMaxJobs, &n)) {
                return fail(*e);
            }
            soak.jobs = static_cast<unsigned>(n);
        } else if (option == "--seed-timeout") {
            if (auto e = number(1, kMaxSeedTimeoutS, &soak.seed_timeout_s)) {
                return fail(*e);
            }
        } else if (explore && option == "--scenario") {
            if (!value(&text) || text.empty()) {
                return fail("--scenario needs a file name");
            }
            o.scenario_path = std::string(text);
        } else if (explore && option == "--repeat") {
            if (auto e = number(1, kMaxRepeat, &n)) {
                return fail(*e);
            }
            soak.repeat = static_cast<std::uint32_t>(n);
        } else if (explore) {
            return not_here();
        } else if (option == "--events") {
            if (auto e = number(0, kMaxSoakEventsOption, &n)) {
                return fail(*e);
            }
            soak.events = static_cast<std::uint32_t>(n);
        } else if (option == "--scheduler-seed") {
            if (auto e = number(0, UINT64_MAX, &soak.scheduler_seed)) {
                return fail(*e);
            }
        } else if (option == "--tick-start") {
            if (auto e = number(0, 0xFFFFFFFFu, &n)) {
                return fail(*e);
            }
            soak.tick_start_ms = static_cast<std::uint32_t>(n);
        } else if (option == "--save-dir") {
            if (!value(&text) || text.empty()) {
                return fail("--save-dir needs a folder");
            }
            soak.save_dir = std::string(text);
        } else if (option == "--check") {
            if (!value(&text) || text.empty()) {
                return fail("--check needs a scenario file");
            }
            soak.check_path = std::string(text);
        } else if (option == "--print-scenario") {
            soak.print_scenario = true;
        } else if (option == "--in-process") {
            soak.in_process = true;
        } else if (option == "--progress-file") {
            if (!value(&text) || text.empty()) {
                return fail("--progress-file needs a file name");
            }
            soak.progress_path = std::string(text);
        } else if (option == "--trace") {
            if (!value(&text) || (text != "text" && text != "json")) {
                return fail("--trace takes text or json");
            }
            o.format = text == "text" ? TraceFormat::kText : TraceFormat::kJson;
            trace_given = true;
        } else if (option == "--out") {
            if (!value(&text) || text.empty()) {
                return fail("--out needs a file name");
            }
            o.out_path = std::string(text);
        } else {
            return not_here();
        }
    }
    if (range_given && (seed_given || count_given)) {
        return fail("--seeds cannot be used together with --seed or --seed-count");
    }
    if (seed_given && !count_given && !range_given) {
        soak.seed_count = 1;
    }
    if (explore) {
        if (o.scenario_path.empty()) {
            return fail("explore needs --scenario FILE");
        }
        return result;
    }
    if (!soak.check_path.empty() && (seed_given || range_given || count_given)) {
        return fail("--check runs the file's own inputs; it takes no seeds");
    }
    const bool one_run = soak.seed_count == 1 || !soak.check_path.empty();
    if (!one_run && (!o.out_path.empty() || soak.print_scenario || soak.in_process)) {
        return fail("--out, --print-scenario and --in-process need a single seed");
    }
    if (trace_given && o.out_path.empty()) {
        return fail("--trace needs --out FILE: a soak prints only its summary");
    }
    if (!o.out_path.empty() && !trace_given) {
        o.format = TraceFormat::kJson;
    }
    return result;
}

}  // namespace

OptionsResult ParseOptions(std::span<const std::string_view> arguments) {
    if (!arguments.empty() && (arguments[0] == "soak" || arguments[0] == "explore")) {
        return ParseSoakOptions(arguments[0] == "soak" ? Mode::kSoak : Mode::kExplore,
                                arguments.subspan(1));
    }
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

usage: zeltavo-sim soak [--seed S | --seeds A..B | --seed-count K] [options]
Runs random inputs (seeded) on the simulated device, each seed in a process of its own, and
checks the device's invariants after every step; a failure prints the seed, the step, the broken
invariant and a scenario that reproduces it.

  --seed S            the inputs' seed (default 1)
  --seeds A..B        seeds A to B; --seed-count K runs K seeds from --seed on
  --events N          inputs per seed (default 1000)
  --scheduler-seed N  seed of the deterministic scheduler (default 1, as for --scenario)
  --tick-start MS     starting value of the tick count (default 0)
  --jobs J            seeds run at a time (default: one per processor)
  --seed-timeout S    wall-clock seconds a seed may take before it is stopped (default 600)
  --save-dir DIR      write each failing seed's scenario to DIR/soak_seed_S.scn
  --print-scenario    print the seed's scenario instead of running it
  --check FILE        run a scenario file under the same checks, in this process
  --trace text|json   with --out FILE: write the run's trace there (one seed)
  --in-process        run the one seed in this process instead of a child
  --progress-file F   (for the parent) write the line being run to F

usage: zeltavo-sim explore --scenario FILE [--seeds A..B | --seed-count K] [options]
Runs one scenario under many scheduler seeds, each in a process of its own, and counts the
distinct JSON traces: the interleavings the seeds explored.

  --seeds A..B        scheduler seeds A to B (default 0..99; 0 runs the threads by priority)
  --repeat R          run each seed R times and require the same trace each time (default 1)
  --jobs J, --seed-timeout S   as for soak

Exit status of soak and explore: 0 when every run held, 1 when one did not, 2 for a usage
error.
)";
}

}  // namespace sim::tool
