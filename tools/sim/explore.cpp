// `zeltavo-sim explore --search random`: one scenario under many scheduler seeds, run in workers
// (or each in a child), its traces grouped by what they hold.
#include "tools/sim/explore.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/runner/runner.h"
#include "tools/scenario/scenario.h"
#include "tools/scenario/scenario_file.h"
#include "tools/sim/children.h"
#include "tools/sim/runs.h"
#include "tools/sim/schedule_run.h"
#include "tools/sim/search.h"
#include "tools/sim/trace_hash.h"

namespace sim::tool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kListedSeeds = 10;
constexpr std::size_t kShownLineChars = 160;

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t newline = text.find('\n', position);
        std::size_t end = newline == std::string::npos ? text.size() : newline;
        lines.push_back(text.substr(position, end - position));
        position = end + 1;
    }
    return lines;
}

std::string Shorten(const std::string& line) {
    return line.size() <= kShownLineChars ? line : line.substr(0, kShownLineChars) + "...";
}

std::string ListSeeds(const std::vector<std::uint64_t>& seeds) {
    std::string text;
    for (std::size_t i = 0; i < seeds.size() && i < kListedSeeds; ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(seeds[i]);
    }
    if (seeds.size() > kListedSeeds) {
        text += ", ...";
    }
    return text;
}

}  // namespace

int RunExplore(const Options& o) {
    const SoakOptions& s = o.soak;
    std::string text;
    std::string read_error;
    if (!ReadScenarioFile(o.scenario_path, &text, &read_error)) {
        std::fprintf(stderr, "zeltavo-sim: %s\n", read_error.c_str());
        return kUsageErrorStatus;
    }
    ParsedScenario parsed = ParseScenario(text);
    if (parsed.error) {
        std::fprintf(stderr, "%s\n", FormatParseError(o.scenario_path, *parsed.error).c_str());
        return 2;
    }
    const std::size_t runs = static_cast<std::size_t>(s.seed_count) * s.repeat;
    ChildLimits limits;
    limits.jobs =
        static_cast<unsigned>(std::min<std::uint64_t>(s.jobs != 0 ? s.jobs : DefaultJobs(), runs));
    limits.timeout_s = s.seed_timeout_s;
    limits.progress_period_ms = s.progress_s * 1000;
    limits.progress_name = "explore";
    limits.run_name = "runs";
    const auto wall_start = Clock::now();

    struct TraceClass {
        std::vector<std::uint64_t> seeds;
        std::map<int, std::uint64_t> statuses;  // exit status, by how many runs
        std::string trace;
    };
    // The text of each distinct trace. A worker sends it only while the parent does not have
    // it, so it may come with any run of its kind, not only the first.
    std::map<std::uint64_t, std::string> texts;
    std::map<std::uint64_t, TraceClass> classes;  // by hash
    std::vector<std::uint64_t> order;             // hashes in the order first seen
    std::map<std::uint64_t, std::uint64_t> hash_of_seed;
    std::vector<std::string> problems;

    // What the runs reached, for the nesting table.
    SearchReport reached;
    reached.search = "random";
    reached.rule = o.search.rule;
    std::map<std::uint64_t, bool> reached_hashes;
    RunPlan plan;
    plan.count = runs;
    plan.limits = limits;
    plan.arguments = [&](std::size_t i, const std::string& scratch) {
        return std::vector<std::string>{
            "--scenario",     o.scenario_path,
            "--seed",         std::to_string(s.first_seed + i / s.repeat),
            "--schedule",     std::string(ScheduleRuleName(o.search.rule)),
            "--schedule-log", scratch + ".trace",
            "--trace",        "json",
            "--out",          scratch + ".json"};
    };
    plan.trace_file = true;
    plan.log_file = true;
    const std::uint64_t scenario_hash = HashText(text);
    plan.request = [&](std::size_t i) {
        WorkRequest r;
        r.kind = WorkKind::kScenarioRun;
        r.limit_s = s.seed_timeout_s;
        r.scenario_path = o.scenario_path;
        r.scenario_hash = scenario_hash;
        r.seed = s.first_seed + i / s.repeat;
        r.rule = o.search.rule;
        r.want_trace = true;
        return r;
    };
    auto done = [&](std::size_t i, RunOutcome& outcome) {
        const std::uint64_t seed = s.first_seed + i / s.repeat;
        if (!outcome.started || outcome.timed_out || outcome.signal != 0 ||
            outcome.exit_status > 1) {
            problems.push_back("seed " + std::to_string(seed) + ": the run " +
                               DescribeEnd(outcome, s.seed_timeout_s) + " " +
                               FirstLine(outcome.err));
            return;
        }
        const std::uint64_t hash = outcome.trace_hash;
        if (outcome.has_trace_text) {
            texts.emplace(hash, std::move(outcome.trace_text));
        }
        auto [known, first_run] = hash_of_seed.emplace(seed, hash);
        if (!first_run) {
            if (known->second != hash) {
                problems.push_back("seed " + std::to_string(seed) +
                                   " gave a different trace on a second run");
            }
            return;
        }
        ScheduleRun run;
        run.ran = outcome.has_log;
        run.log = std::move(outcome.log);
        run.status = outcome.exit_status;
        run.trace_hash = hash;
        if (run.ran) {
            reached.Add(ScheduleRequest{run.log.token, "", o.search.rule, false}, run,
                        &reached_hashes);
        }
        TraceClass& c = classes[hash];
        if (c.seeds.empty()) {
            order.push_back(hash);
        }
        c.seeds.push_back(seed);
        ++c.statuses[outcome.exit_status];
    };
    std::string error;
    const std::shared_ptr<WorkerPool> pool =
        MakePool(s.isolation, limits.jobs, s.seed_timeout_s, NeedsScreenTool(parsed.commands));
    if (!RunAll(s.isolation, pool.get(), plan, done, &error)) {
        std::fprintf(stderr, "zeltavo-sim explore: %s\n", error.c_str());
        return 1;
    }
    std::string workers_ended;
    if (pool != nullptr && !pool->Shutdown(&workers_ended)) {
        problems.push_back(workers_ended.substr(0, workers_ended.size() - 1));
    }
    for (auto& [hash, c] : classes) {
        c.trace = std::move(texts[hash]);
    }
    const double wall_s = std::chrono::duration<double>(Clock::now() - wall_start).count();
    std::printf("explore: %s over scheduler seeds %" PRIu64 "..%" PRIu64
                ": %zu runs, %zu "
                "distinct trace%s; wall %.1f s; rule %s\n",
                o.scenario_path.c_str(), s.first_seed, s.first_seed + s.seed_count - 1, runs,
                classes.size(), classes.size() == 1 ? "" : "s", wall_s,
                std::string(ScheduleRuleName(o.search.rule)).c_str());
    bool all_held = problems.empty();
    const std::vector<std::string> first_lines =
        order.empty() ? std::vector<std::string>() : SplitLines(classes[order[0]].trace);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const TraceClass& c = classes[order[k]];
        std::string statuses;
        for (const auto& [status, runs_with_it] : c.statuses) {
            statuses += (statuses.empty() ? "" : ", ") + std::string("status ") +
                        std::to_string(status) + " x" + std::to_string(runs_with_it);
            all_held = all_held && status == 0;
        }
        std::printf("  trace %zu: %zu seed%s (%s), %zu lines, %s\n", k + 1, c.seeds.size(),
                    c.seeds.size() == 1 ? "" : "s", ListSeeds(c.seeds).c_str(),
                    SplitLines(c.trace).size(), statuses.c_str());
        if (k == 0) {
            continue;
        }
        const std::vector<std::string> lines = SplitLines(c.trace);
        std::size_t at = 0;
        while (at < lines.size() && at < first_lines.size() && lines[at] == first_lines[at]) {
            ++at;
        }
        std::printf("    first differs from trace 1 at line %zu:\n      1: %s\n      %zu: %s\n",
                    at + 1, at < first_lines.size() ? Shorten(first_lines[at]).c_str() : "(end)",
                    k + 1, at < lines.size() ? Shorten(lines[at]).c_str() : "(end)");
    }
    std::fputs(FormatNestingTable(reached).c_str(), stdout);
    if (s.repeat > 1 && problems.empty()) {
        std::printf("  every seed gave the same trace on each of its %u runs\n", s.repeat);
    }
    if (!o.search.json_path.empty()) {
        reached.distinct_traces = classes.size();
        reached.wall_s = wall_s;
        reached.cut = "a random search: it states no coverage";
        std::ofstream json(o.search.json_path, std::ios::binary);
        json << FormatSearchJson(reached, o.scenario_path, nullptr);
        json.close();
        if (!json) {
            std::fprintf(stderr, "zeltavo-sim explore: cannot write %s\n",
                         o.search.json_path.c_str());
            return kOutputErrorStatus;
        }
    }
    for (const std::string& p : problems) {
        std::fprintf(stderr, "zeltavo-sim explore: %s\n", p.c_str());
    }
    return all_held ? 0 : 1;
}

}  // namespace sim::tool
