// `zeltavo-sim soak`: the program under generated inputs (or a scenario file) with every
// invariant checked after each step; one seed in this process, many seeds each in a child.
#include "tools/sim/soak.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/program_image.h"
#include "tools/scenario/scenario.h"
#include "tools/scenario/scenario_file.h"
#include "tools/screen/font.h"
#include "tools/screen/png_file.h"
#include "tools/sim/children.h"
#include "tools/sim/run_output.h"
#include "tools/sim/runs.h"
#include "tools/soak/soak.h"
#include "tools/soak/soak_generator.h"
#include "tools/trace/trace_format.h"

namespace sim::tool {
namespace {

using Clock = std::chrono::steady_clock;

std::string Duration(std::uint64_t ms) {
    const std::uint64_t s = ms / 1000;
    char text[64];
    std::snprintf(text, sizeof text, "%" PRIu64 " h %02" PRIu64 " min %02" PRIu64 " s", s / 3600,
                  s / 60 % 60, s % 60);
    return text;
}

// One soak run in this process: a seed's generated inputs, or a scenario file under the same
// checks. Prints the run's summary on standard output and a failure, with the scenario that
// reproduces it, on standard error.
//
// A seed's inputs come as commands, run as they are: the scenario's text is written only for a
// failure's reproducer. A scenario file comes as text.
int RunSoakInProcess(const Options& o, std::string_view name, std::string_view origin,
                     const std::vector<Command>* generated, std::string text,
                     const std::string& save_path) {
    SoakRunOptions run;
    run.program = sim::tool::ViewerProgram();
    run.replay = ReplaySettings{o.soak.scheduler_seed, o.soak.tick_start_ms, o.screen_width,
                                o.screen_height};
    run.images = &PngFiles();
    // A scenario file's reference images and snapshots lie beside it, as for a scenario run.
    if (generated == nullptr) {
        run.base_dir = FolderOf(name);
    }
    run.painter = &DeviceFont();
    int progress = -1;
    if (!o.soak.progress_path.empty()) {
        progress = open(o.soak.progress_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (progress < 0) {
            Error("cannot write the progress file " + o.soak.progress_path + ": " +
                  std::strerror(errno));
            return kUsageErrorStatus;
        }
        // The line is written in place, so that the file always holds the latest one whole.
        run.on_command = [progress](std::uint32_t line) {
            char text[16];
            const int length = std::snprintf(text, sizeof text, "%10u\n", line);
            if (pwrite(progress, text, static_cast<std::size_t>(length), 0) != length) {
                return;  // only a crash report loses its line
            }
        };
    }
    Output output;
    std::optional<TraceWriter> trace;
    if (!o.out_path.empty()) {
        std::string error;
        if (!output.Open(o.out_path, &error)) {
            Error(error);
            return kOutputErrorStatus;
        }
        trace.emplace(output.File(), o.format, output.Name());
        Options header = o;
        header.seed = o.soak.scheduler_seed;
        header.tick_start_ms = o.soak.tick_start_ms;
        trace->WriteHeader(MakeHeader(header, name, false));
        run.trace = &*trace;
    }
    SoakRunResult result =
        generated != nullptr ? RunSoakCommands(*generated, run) : RunSoakScenario(text, run);
    bool output_failed = false;
    if (trace) {
        std::string error;
        output_failed = trace->Failed();
        if (!output.Close(&error)) {
            output_failed = true;
            if (result.error.empty()) {
                result.error = error;
            }
        }
    }
    if (progress >= 0) {
        close(progress);
    }
    std::printf("%s\n", FormatSoakSummary(name, result).c_str());
    std::fflush(stdout);
    if (!result.error.empty()) {
        std::fprintf(stderr, "zeltavo-sim soak: %s: %s\n", std::string(name).c_str(),
                     result.error.c_str());
        return output_failed ? kOutputErrorStatus : 1;
    }
    if (!result.failure) {
        return 0;
    }
    const SoakFailure& f = *result.failure;
    if (generated != nullptr) {
        text = SoakScenarioText(o.soak.first_seed, o.soak.events, *generated);
    }
    const std::string scenario =
        ReproducingScenario(text, f.line, origin, f.violation.invariant + ": " + f.violation.detail,
                            run.replay, f.violation.expects);
    std::fprintf(stderr, "zeltavo-sim soak: %s failed at %s\n", std::string(name).c_str(),
                 DescribeFailure(f).c_str());
    ReportReproducer(scenario, save_path,
                     "; it can be saved into scenarios/ as regression_NAME.scn");
    return 1;
}

int RunSoakSeeds(const Options& o) {
    const SoakOptions& s = o.soak;
    ChildLimits limits;
    limits.jobs = static_cast<unsigned>(
        std::min<std::uint64_t>(s.jobs != 0 ? s.jobs : DefaultJobs(), s.seed_count));
    limits.timeout_s = s.seed_timeout_s;
    limits.progress_period_ms = s.progress_s * 1000;
    limits.progress_name = "soak";
    limits.run_name = "seeds";
    limits.unit_name = "events";
    limits.units_per_run = s.events;
    // A running seed's progress file holds the line it runs; its share of the seed's lines
    // estimates its share of the events.
    std::map<std::size_t, std::size_t> lines_of_seed;
    limits.running_units = [&](std::size_t i, std::uint32_t line) -> std::uint64_t {
        auto known = lines_of_seed.find(i);
        if (known == lines_of_seed.end()) {
            known = lines_of_seed
                        .emplace(i, GenerateSoakCommands(s.first_seed + i, s.events).size() +
                                        kSoakHeaderLines)
                        .first;
        }
        return known->second == 0
                   ? 0
                   : std::min<std::uint64_t>(line, known->second) * s.events / known->second;
    };
    const bool one_seed = s.seed_count == 1;
    const auto wall_start = Clock::now();

    std::uint64_t failed = 0;
    bool output_failed = false;
    std::uint64_t events_run = 0;
    std::uint64_t events_planned = 0;
    std::uint64_t steps = 0;
    std::uint64_t simulated_ms = 0;
    std::uint64_t requests = 0;
    InvariantChecker::Tally judged;

    RunPlan plan;
    plan.count = s.seed_count;
    plan.limits = limits;
    plan.request = [&](std::size_t i) {
        WorkRequest r;
        r.kind = WorkKind::kSoakSeed;
        r.limit_s = s.seed_timeout_s;
        r.seed = s.first_seed + i;
        r.events = s.events;
        r.scheduler_seed = s.scheduler_seed;
        r.tick_start_ms = s.tick_start_ms;
        r.save_dir = s.save_dir;
        if (one_seed && !o.out_path.empty()) {
            r.trace_path = o.out_path;
            r.trace_json = o.format != TraceFormat::kText;
        }
        return r;
    };
    plan.arguments = [&](std::size_t i, const std::string& scratch) {
        std::vector<std::string> a = {"soak",
                                      "--seed",
                                      std::to_string(s.first_seed + i),
                                      "--events",
                                      std::to_string(s.events),
                                      "--scheduler-seed",
                                      std::to_string(s.scheduler_seed),
                                      "--tick-start",
                                      std::to_string(s.tick_start_ms),
                                      "--in-process",
                                      "--progress-file",
                                      scratch + ".progress"};
        if (!s.save_dir.empty()) {
            a.insert(a.end(), {"--save-dir", s.save_dir});
        }
        if (one_seed && !o.out_path.empty()) {
            a.insert(a.end(), {"--trace", o.format == TraceFormat::kText ? "text" : "json", "--out",
                               o.out_path});
        }
        return a;
    };
    auto done = [&](std::size_t i, RunOutcome& outcome) {
        const std::uint64_t seed = s.first_seed + i;
        SoakRunResult r;
        const bool summarized = ParseSoakSummary(FirstLine(outcome.out), &r);
        if (summarized) {
            events_run += r.events_run;
            events_planned += r.events_planned;
            steps += r.steps;
            simulated_ms += r.simulated_ms;
            requests += r.requests;
            judged.hide_decisions += r.judged.hide_decisions;
            judged.show_decisions += r.judged.show_decisions;
            judged.driver_clauses_judged += r.judged.driver_clauses_judged;
            std::fputs(outcome.out.c_str(), stdout);
            std::fflush(stdout);
        }
        if (outcome.started && !outcome.timed_out && outcome.signal == 0 &&
            outcome.exit_status == kOutputErrorStatus) {
            // Its trace could not be written: a fault of the output, not of the program.
            output_failed = true;
            std::fputs(outcome.err.c_str(), stderr);
            std::fflush(stderr);
            return;
        }
        if (summarized && outcome.started && !outcome.timed_out && outcome.signal == 0 &&
            (outcome.exit_status == 0 || outcome.exit_status == 1)) {
            if (outcome.exit_status == 1) {
                ++failed;
            }
            std::fputs(outcome.err.c_str(), stderr);
            std::fflush(stderr);
            return;
        }
        // The run crashed, hung or said nothing sensible: its scenario is made again here, up to
        // the line it had reached, so that the failure can still be replayed.
        ++failed;
        std::fprintf(stderr, "zeltavo-sim soak: seed %" PRIu64 " failed: the run %s\n", seed,
                     DescribeEnd(outcome, s.seed_timeout_s).c_str());
        std::fputs(outcome.err.c_str(), stderr);
        const std::uint32_t line = outcome.line;
        const std::vector<Command> commands = GenerateSoakCommands(seed, s.events);
        const std::string text = SoakScenarioText(seed, s.events, commands);
        const std::string origin =
            "seed " + std::to_string(seed) + " of a soak of " + std::to_string(s.events) +
            " events, scheduler seed " + std::to_string(s.scheduler_seed) +
            (s.tick_start_ms != 0 ? ", tick start " + std::to_string(s.tick_start_ms)
                                  : std::string());
        // The simulator says why it stopped a deadlocked or busy program in a line of its own.
        const std::size_t said = outcome.err.find("simulator: ");
        const std::string why =
            said == std::string::npos ? std::string() : ": " + FirstLine(outcome.err.substr(said));
        const std::string what =
            std::string(said == std::string::npos ? ""
                                                  : "(f) the device settles after every step: ") +
            "the run " + DescribeEnd(outcome, s.seed_timeout_s) +
            (line != 0 ? " at line " + std::to_string(line) : "") + why;
        const std::string scenario =
            ReproducingScenario(text, line != 0 ? line : static_cast<std::uint32_t>(-1), origin,
                                what, ReplaySettings{s.scheduler_seed, s.tick_start_ms}, {});
        ReportReproducer(scenario,
                         s.save_dir.empty()
                             ? std::string()
                             : s.save_dir + "/soak_seed_" + std::to_string(seed) + ".scn",
                         line != 0 ? "" : " (the whole scenario: the run reported no line)");
        std::fflush(stderr);
    };
    std::string error;
    // The generated scenarios never look at image files or pixels: the lean worker runs them.
    const std::shared_ptr<WorkerPool> pool =
        MakePool(s.isolation, limits.jobs, s.seed_timeout_s, false);
    if (!RunAll(s.isolation, pool.get(), plan, done, &error)) {
        std::fprintf(stderr, "zeltavo-sim soak: %s\n", error.c_str());
        return 1;
    }
    // A worker that ends badly after its last seed (a sanitizer's report at its exit) fails the
    // soak, as the same report would fail the seed a process of its own ran.
    std::string workers_ended;
    const bool workers_clean = pool == nullptr || pool->Shutdown(&workers_ended);
    if (!workers_clean) {
        std::fprintf(stderr, "zeltavo-sim soak: %s", workers_ended.c_str());
    }
    const double wall_s = std::chrono::duration<double>(Clock::now() - wall_start).count();
    if (!one_seed) {
        std::printf("soak: %" PRIu64 " seeds (%" PRIu64 "..%" PRIu64 "), %" PRIu64 " of %" PRIu64
                    " events run in %" PRIu64 " steps, simulated %" PRIu64 " ms (%s), %" PRIu64
                    " requests; judged %" PRIu64 " hides, %" PRIu64 " shows, %" PRIu64
                    " driver states; %" PRIu64 " failed; wall %.1f s with %u jobs\n",
                    s.seed_count, s.first_seed, s.first_seed + s.seed_count - 1, events_run,
                    events_planned, steps, simulated_ms, Duration(simulated_ms).c_str(), requests,
                    judged.hide_decisions, judged.show_decisions, judged.driver_clauses_judged,
                    failed, wall_s, limits.jobs);
    }
    return output_failed ? kOutputErrorStatus : failed == 0 && workers_clean ? 0 : 1;
}

}  // namespace

int RunSoak(const Options& o) {
    const SoakOptions& s = o.soak;
    if (!s.check_path.empty()) {
        std::string text;
        std::string error;
        if (!ReadScenarioFile(s.check_path, &text, &error)) {
            Error(error);
            return kUsageErrorStatus;
        }
        ParsedScenario parsed = ParseScenario(text, ParserOptions{o.screen_width, o.screen_height});
        if (parsed.error) {
            std::fprintf(stderr, "%s\n", FormatParseError(s.check_path, *parsed.error).c_str());
            return kUsageErrorStatus;
        }
        return RunSoakInProcess(o, s.check_path, "the scenario " + s.check_path, nullptr, text, "");
    }
    if (s.print_scenario) {
        const std::string text =
            SoakScenarioText(s.first_seed, s.events, GenerateSoakCommands(s.first_seed, s.events));
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (!s.in_process) {
        // The folder is made before any seed runs: a failing seed must find it there.
        if (!s.save_dir.empty()) {
            std::error_code made;
            std::filesystem::create_directories(s.save_dir, made);
            if (made) {
                Error("--save-dir: cannot make the folder " + s.save_dir + ": " + made.message());
                return kOutputErrorStatus;
            }
        }
        return RunSoakSeeds(o);
    }
    const std::string seed = std::to_string(s.first_seed);
    // The commands as the scenario's text would parse back: each on its line after the header,
    // with the text that line would have.
    std::vector<Command> commands = GenerateSoakCommands(s.first_seed, s.events);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        commands[i].line = kSoakHeaderLines + static_cast<std::uint32_t>(i) + 1;
        commands[i].text = FormatCommand(commands[i]);
    }
    const std::string origin =
        "seed " + seed + " of a soak of " + std::to_string(s.events) + " events, scheduler seed " +
        std::to_string(s.scheduler_seed) +
        (s.tick_start_ms != 0 ? ", tick start " + std::to_string(s.tick_start_ms) : std::string());
    const std::string save_path =
        s.save_dir.empty() ? std::string() : s.save_dir + "/soak_seed_" + seed + ".scn";
    return RunSoakInProcess(o, "seed " + seed, origin, &commands, std::string(), save_path);
}

}  // namespace sim::tool
