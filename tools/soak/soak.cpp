#include "tools/soak/soak.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <fstream>
#include <span>
#include <vector>

#include "tools/runner/runner.h"
#include "tools/scenario/scenario.h"
#include "tools/soak/soak_generator.h"

namespace sim::tool {
namespace {

// A soak releases every entry once it has judged it, written it and its checks have read it, so
// the room need only hold what one step leaves: a few hundred entries at the most, so it is
// touched once and stays in the cache.
constexpr std::size_t kStreamedTraceEntries = 1 << 13;
constexpr std::size_t kStreamedRequests = 1 << 10;

Violation NotSettled(const StepResult& r) {
    return Violation{"(f) the device settles after every step", r.message, {}};
}

Violation FailedExpect(const ExpectOutcome& e) {
    return Violation{
        "a check of the scenario", "expected " + e.expected + "; found " + e.actual, {}};
}

}  // namespace

SoakRunResult RunSoakScenario(std::string_view text, const SoakRunOptions& o) {
    ParsedScenario parsed = ParseScenario(text);
    if (parsed.error) {
        SoakRunResult result;
        result.error = FormatParseError("the soak's scenario", *parsed.error);
        return result;
    }
    return RunSoakCommands(parsed.commands, o);
}

SoakRunResult RunSoakCommands(const std::vector<Command>& commands, const SoakRunOptions& o) {
    SoakRunResult result;
    for (const Command& c : commands) {
        result.events_planned += IsInputEvent(c.kind) ? 1 : 0;
    }

    RunnerOptions runner_options;
    runner_options.program = o.program;
    runner_options.device.seed = o.replay.scheduler_seed;
    runner_options.device.tick_start_ms = o.replay.tick_start_ms;
    runner_options.device.screen_width = o.screen_width;
    runner_options.device.screen_height = o.screen_height;
    runner_options.device.switching = o.switching;
    runner_options.images = o.images;
    // The trace is given back once judged, written and read by the runner's checks.
    runner_options.trace_checks = TraceChecksOf(commands);
    runner_options.device.trace_capacity = kStreamedTraceEntries;
    runner_options.device.request_capacity = kStreamedRequests;
    Runner runner(runner_options);
    InvariantChecker checker;
    checker.ExpectInputs(commands);

    std::uint64_t consumed = 0;
    auto count_request = [&](const RequestRecord* record) {
        if (record != nullptr) {
            ++result.requests;
            result.requests_refused += record->accepted ? 0 : 1;
        }
    };
    std::size_t step_begin = 0;
    bool booted_at_step_begin = false;
    auto fail = [&](const Command& c, Violation v) {
        const Device* d = runner.GetDevice();
        result.failure = SoakFailure{result.steps + 1, c.line, d ? d->NowMs() : 0, std::move(v)};
    };

    for (std::size_t i = 0; i < commands.size() && result.Ok(); ++i) {
        const Command& c = commands[i];
        if (o.on_command) {
            o.on_command(c.line);
        }
        const StepResult step = runner.Execute(c);
        result.events_run += IsInputEvent(c.kind) ? 1 : 0;
        if (step.status == StepStatus::kRejected || step.status == StepStatus::kStopTimeReached) {
            result.error = "line " + std::to_string(c.line) + ": " +
                           (step.message.empty() ? "the command did not run" : step.message);
            break;
        }
        Device* d = runner.GetDevice();
        if (d == nullptr) {
            continue;  // set-up, held until the device is made
        }
        // The new entries are judged where they lie, written, then given back.
        for (std::span<const TraceEntry> part = d->TraceFrom(consumed);
             !part.empty() && result.Ok(); part = d->TraceFrom(consumed)) {
            for (const TraceEntry& e : part) {
                const RequestRecord* record =
                    e.kind == TraceKind::kRequest ? d->RequestAt(e.request_index) : nullptr;
                count_request(record);
                ++consumed;
                if (std::optional<Violation> v = checker.Consume(e, record)) {
                    fail(c, std::move(*v));
                    break;
                }
            }
        }
        if (!result.Ok()) {
            break;
        }
        if (o.trace != nullptr && !o.trace->WriteNew(*d)) {
            result.error = o.trace->Error();
            break;
        }
        d->ReleaseTrace(
            std::min<std::uint64_t>(std::min<std::uint64_t>(consumed, runner.TraceRead()),
                                    o.trace != nullptr ? o.trace->Written() : consumed));
        if (d->TraceOverflowed()) {
            result.error = "the trace filled up at line " + std::to_string(c.line) +
                           "; the run cannot be judged past it";
            break;
        }
        const Observed view = d->Observe();
        if (std::optional<Violation> v = checker.CheckBounds(view)) {
            fail(c, std::move(*v));
            break;
        }
        if (step.expect && !step.expect->held) {
            fail(c, FailedExpect(*step.expect));
            break;
        }
        if (step.status == StepStatus::kNotSettled) {
            fail(c, NotSettled(step));
            break;
        }
        if (!step.settled) {
            continue;
        }
        ++result.steps;
        const StepInputs inputs =
            DescribeStep(std::span<const Command>(commands).subspan(step_begin, i + 1 - step_begin),
                         booted_at_step_begin);
        if (std::optional<Violation> v = checker.CheckSettled(view, inputs)) {
            --result.steps;
            fail(c, std::move(*v));
            break;
        }
        step_begin = i + 1;
        booted_at_step_begin = view.booted;
        if (view.exited) {
            break;
        }
    }

    Device& d = runner.EnsureDevice();
    result.judged = checker.Judged();
    result.simulated_ms = d.NowMs();
    result.end = d.Exited()
                     ? (checker.ExitCause().empty() ? std::string("exited") : checker.ExitCause())
                     : std::string("still running");
    // What the run recorded after the last judged command is counted and written, not judged.
    for (std::span<const TraceEntry> part = d.TraceFrom(consumed); !part.empty();
         part = d.TraceFrom(consumed)) {
        for (const TraceEntry& e : part) {
            count_request(e.kind == TraceKind::kRequest ? d.RequestAt(e.request_index) : nullptr);
            ++consumed;
        }
    }
    if (o.trace != nullptr && !o.trace->Failed() && !o.trace->WriteNew(d) && result.error.empty()) {
        result.error = o.trace->Error();
    }
    return result;
}

std::string FormatSoakSummary(std::string_view name, const SoakRunResult& r) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "%.*s: %s; events %u of %u, steps %u, simulated %" PRIu64
                  " ms, requests %zu (%zu refused), judged %" PRIu64 " hides, %" PRIu64
                  " shows, %" PRIu64 " driver states, end: %s",
                  static_cast<int>(name.size()), name.data(), r.Ok() ? "ok" : "FAILED",
                  r.events_run, r.events_planned, r.steps, r.simulated_ms, r.requests,
                  r.requests_refused, r.judged.hide_decisions, r.judged.show_decisions,
                  r.judged.driver_clauses_judged, r.end.c_str());
    return text;
}

bool ParseSoakSummary(std::string_view line, SoakRunResult* r) {
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) {
        return false;
    }
    const std::string rest(line.substr(colon + 2));
    char verdict[16] = {};
    char end[64] = {};
    unsigned long long simulated = 0;
    unsigned long long hides = 0;
    unsigned long long shows = 0;
    unsigned long long drivers = 0;
    const int read = std::sscanf(rest.c_str(),
                                 "%15[A-Za-z]; events %u of %u, steps %u, simulated %llu ms, "
                                 "requests %zu (%zu refused), judged %llu hides, %llu shows, "
                                 "%llu driver states, end: %63[^\n]",
                                 verdict, &r->events_run, &r->events_planned, &r->steps, &simulated,
                                 &r->requests, &r->requests_refused, &hides, &shows, &drivers, end);
    if (read != 11) {
        return false;
    }
    r->simulated_ms = simulated;
    r->judged = InvariantChecker::Tally{hides, shows, drivers};
    r->end = end;
    return true;
}

std::string ReproducingScenario(std::string_view text, std::uint32_t last_line,
                                std::string_view origin, std::string_view what,
                                const ReplaySettings& replay,
                                const std::vector<std::string>& expects) {
    const std::string tick = replay.tick_start_ms == 0
                                 ? std::string()
                                 : " --tick-start " + std::to_string(replay.tick_start_ms);
    const std::string seed_option =
        (replay.scheduler_seed == 1 ? std::string()
                                    : " --seed " + std::to_string(replay.scheduler_seed)) +
        tick;
    const std::string check_option =
        (replay.scheduler_seed == 1
             ? std::string()
             : " --scheduler-seed " + std::to_string(replay.scheduler_seed)) +
        tick;
    std::string out = "# Reproduces: " + std::string(what) + "\n# Found by " + std::string(origin) +
                      ".\n# Run it: zeltavo-sim --scenario FILE" + seed_option +
                      "; check it: zeltavo-sim soak --check FILE" + check_option + "\n";
    std::size_t position = 0;
    // Each pass takes one line, so the text's size bounds the loop.
    for (std::uint32_t line = 1; line <= last_line && position < text.size(); ++line) {
        std::size_t newline = text.find('\n', position);
        std::size_t end = newline == std::string_view::npos ? text.size() : newline;
        out.append(text.substr(position, end - position));
        out += '\n';
        position = end + 1;
    }
    if (!expects.empty()) {
        out += "# These checks fail while the invariant is broken.\n";
        for (const std::string& e : expects) {
            out += e + "\n";
        }
    }
    return out;
}

std::string DescribeFailure(const SoakFailure& f) {
    return "step " + std::to_string(f.step) + " (line " + std::to_string(f.line) + ", " +
           std::to_string(f.t_ms) + " ms): " + f.violation.invariant + ": " + f.violation.detail;
}

namespace {

bool Save(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    file.close();
    return static_cast<bool>(file);
}

// A new file in TMPDIR for a reproducer, or "" when none can be made.
std::string SaveToTemporaryFile(const std::string& text) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zeltavo-soak-XXXXXX.scn";
    const int fd = mkstemps(path.data(), 4);
    if (fd < 0) {
        return {};
    }
    close(fd);
    return Save(path, text) ? path : std::string();
}

}  // namespace

std::string ReproducerReport(const std::string& scenario, const std::string& save_path,
                             const std::string& note) {
    const bool too_long = scenario.size() > kMaxPrintedReproducerBytes;
    std::string report;
    std::string saved;
    if (!save_path.empty()) {
        const bool ok = Save(save_path, scenario);
        report += std::string("zeltavo-sim soak: ") + (ok ? "saved as " : "could not save it as ") +
                  save_path + "\n";
        saved = ok ? save_path : std::string();
    }
    if (too_long && saved.empty()) {
        saved = SaveToTemporaryFile(scenario);
    }
    if (too_long) {
        return report + "zeltavo-sim soak: the scenario that reproduces it" + note + " is " +
               std::to_string(scenario.size()) + " bytes, too long to print" +
               (saved.empty() ? ", and it could not be saved" : "; it is in ") + saved + "\n";
    }
    return report + "zeltavo-sim soak: the scenario below reproduces it" + note + "\n" + scenario;
}

void ReportReproducer(const std::string& scenario, const std::string& save_path,
                      const std::string& note) {
    const std::string report = ReproducerReport(scenario, save_path, note);
    std::fwrite(report.data(), 1, report.size(), stderr);
}

}  // namespace sim::tool
