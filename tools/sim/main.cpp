// zeltavo-sim: runs the camera viewer on the simulated device, from a scenario or by hand, and
// prints what the device does.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "resources/string_table.h"
#include "tools/sim/child_runs.h"
#include "tools/sim/demo_scenario.h"
#include "tools/sim/options.h"
#include "tools/sim/runner.h"
#include "tools/sim/scenario.h"
#include "tools/sim/soak.h"
#include "tools/sim/soak_generator.h"
#include "tools/sim/trace_format.h"

namespace {

using namespace sim::tool;

constexpr int kUsageError = 2;
constexpr const char* kDemoName = "demo.scn";
// An interactive session ends after this many lines, as every loop of the tool has a bound.
constexpr std::uint32_t kMaxInteractiveLines = 10'000'000;
// How often the trace of an interactive session is printed while the program runs.
constexpr auto kTracePollPeriod = std::chrono::milliseconds(20);

void Error(const std::string& message) {
    std::fprintf(stderr, "zeltavo-sim: %s\n", message.c_str());
}

bool ReadScenario(const std::string& path, std::string* text, std::string* error) {
    std::ostringstream contents;
    if (path == "-") {
        contents << std::cin.rdbuf();
    } else {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            *error = "cannot read the scenario " + path + ": " + std::strerror(errno);
            return false;
        }
        contents << file.rdbuf();
        if (file.bad()) {
            *error = "cannot read the scenario " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    *text = contents.str();
    return true;
}

RunnerOptions MakeRunnerOptions(const Options& o, bool realtime) {
    RunnerOptions r;
    r.device.scheduler = realtime ? sim::Scheduler::kRealTime : sim::Scheduler::kDeterministic;
    r.device.seed = o.seed;
    r.device.screen_width = o.screen_width;
    r.device.screen_height = o.screen_height;
    r.device.tick_start_ms = o.tick_start_ms;
    r.program = sim::ProgramImage{&WinMain, &FindStringResource};
    r.stop_at_ms = o.stop_at_ms;
    return r;
}

void ReportStep(std::string_view file_name, const Command& c, const StepResult& result) {
    if (result.expect && !result.expect->held) {
        std::fprintf(stderr, "%s:%u: expect failed: expected %s; found %s\n",
                     std::string(file_name).c_str(), c.line, result.expect->expected.c_str(),
                     result.expect->actual.c_str());
    }
    if (result.status == StepStatus::kNotSettled || result.status == StepStatus::kRejected) {
        std::fprintf(stderr, "%s:%u: %s\n", std::string(file_name).c_str(), c.line,
                     result.message.c_str());
    }
}

void WriteSummary(std::FILE* out, Runner& runner) {
    sim::Device& device = runner.EnsureDevice();
    RunSummary summary = Summarize(
        device.Trace(), [&](std::uint32_t i) { return device.Request(i); }, ReadFinalState(device));
    std::string text = FormatSummary(summary);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

void WarnIfOverflowed(Runner& runner) {
    if (runner.GetDevice() != nullptr && runner.GetDevice()->TraceOverflowed()) {
        Error("the trace filled up; entries after the first " +
              std::to_string(runner.GetDevice()->TraceSize()) + " were lost");
    }
}

int RunScenarioText(const Options& o, std::string_view file_name, std::string_view text) {
    ParsedScenario parsed = ParseScenario(text, ParserOptions{o.screen_width, o.screen_height});
    if (parsed.error) {
        std::fprintf(stderr, "%s\n", FormatParseError(file_name, *parsed.error).c_str());
        return kUsageError;
    }
    std::FILE* out = stdout;
    if (!o.out_path.empty()) {
        out = std::fopen(o.out_path.c_str(), "w");
        if (out == nullptr) {
            Error("cannot write the trace to " + o.out_path + ": " + std::strerror(errno));
            return kUsageError;
        }
    }
    Runner runner(MakeRunnerOptions(o, o.realtime));
    TraceWriter writer(out, o.format);
    RunCommands(runner, parsed.commands, [&](const Command& c, const StepResult& result) {
        if (runner.GetDevice() != nullptr) {
            writer.WriteNew(*runner.GetDevice());
        }
        ReportStep(file_name, c, result);
    });
    writer.WriteNew(runner.EnsureDevice());
    if (o.format == TraceFormat::kText) {
        WriteSummary(out, runner);
    }
    WarnIfOverflowed(runner);
    if (out != stdout) {
        std::fclose(out);
    }
    return runner.ExitStatus();
}

// Prints an interactive session's trace from a thread of its own, so that the effects of a
// command show while the program is still working on it.
class LivePrinter {
  public:
    LivePrinter(std::FILE* out, TraceFormat format) : writer_(out, format) {}
    ~LivePrinter() { Stop(); }

    void Start(const sim::Device& device) {
        if (thread_.joinable()) {
            return;
        }
        device_ = &device;
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                Flush();
                std::this_thread::sleep_for(kTracePollPeriod);
            }
        });
    }
    void Flush() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (device_ != nullptr) {
            writer_.WriteNew(*device_);
        }
    }
    // Console text (help, state, the end of the session) goes out between trace lines.
    void Say(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        Flush();
    }

  private:
    TraceWriter writer_;
    const sim::Device* device_ = nullptr;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int RunInteractive(const Options& o) {
    std::FILE* out = stdout;
    if (!o.out_path.empty()) {
        out = std::fopen(o.out_path.c_str(), "w");
        if (out == nullptr) {
            Error("cannot write the trace to " + o.out_path + ": " + std::strerror(errno));
            return kUsageError;
        }
    }
    const bool console = isatty(STDIN_FILENO) != 0;
    Runner runner(MakeRunnerOptions(o, true));
    ScenarioParser parser(ParserOptions{o.screen_width, o.screen_height});
    LivePrinter printer(out, o.format);
    if (console) {
        printer.Say(
            "zeltavo-sim: type commands; help lists them, state shows the device, quit "
            "ends the session.\n");
    }
    std::string line;
    for (std::uint32_t number = 1; number <= kMaxInteractiveLines; ++number) {
        if (console) {
            printer.Say("> ");
        }
        if (!std::getline(std::cin, line)) {
            break;
        }
        std::string_view word(line);
        word.remove_prefix(std::min(word.find_first_not_of(" \t"), word.size()));
        word = word.substr(0, word.find_last_not_of(" \t\r") + 1);
        if (word == "quit") {
            break;
        }
        if (word == "help") {
            printer.Say(std::string(LanguageHelp()) + "Session:\n  help | state | quit\n");
            continue;
        }
        if (word == "state") {
            printer.Say(runner.GetDevice() != nullptr
                            ? DescribeState(*runner.GetDevice())
                            : "the device is created with the first command that needs it\n");
            continue;
        }
        LineResult parsed = parser.ParseLine(line, number);
        if (parsed.error) {
            std::fprintf(stderr, "%s\n", FormatParseError("stdin", *parsed.error).c_str());
            continue;
        }
        if (!parsed.command) {
            continue;
        }
        StepResult result = runner.Execute(*parsed.command);
        if (runner.GetDevice() != nullptr) {
            printer.Start(*runner.GetDevice());
        }
        printer.Flush();
        ReportStep("stdin", *parsed.command, result);
        if (result.status == StepStatus::kStopTimeReached) {
            printer.Say("the stop time has come; the session ends\n");
            break;
        }
        if (result.status == StepStatus::kNotSettled) {
            break;
        }
        if (runner.GetDevice() != nullptr && runner.GetDevice()->Exited()) {
            printer.Say("the program has ended; the session ends\n");
            break;
        }
    }
    printer.Stop();
    if (runner.GetDevice() != nullptr) {
        printer.Flush();
        if (o.format == TraceFormat::kText) {
            WriteSummary(out, runner);
        }
    }
    WarnIfOverflowed(runner);
    if (out != stdout) {
        std::fclose(out);
    }
    return runner.ExitStatus();
}

// One soak run in this process: a seed's generated inputs, or a scenario file under the same
// checks. Prints the run's summary on standard output and a failure, with the scenario that
// reproduces it, on standard error.
int RunSoakInProcess(const Options& o, std::string_view name, std::string_view origin,
                     const std::string& text, const std::string& save_path) {
    SoakRunOptions run;
    run.program = sim::ProgramImage{&WinMain, &FindStringResource};
    run.replay = ReplaySettings{o.soak.scheduler_seed, o.soak.tick_start_ms};
    run.trace_format = o.format;
    int progress = -1;
    if (!o.soak.progress_path.empty()) {
        progress = open(o.soak.progress_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (progress < 0) {
            Error("cannot write the progress file " + o.soak.progress_path + ": " +
                  std::strerror(errno));
            return kUsageError;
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
    if (!o.out_path.empty()) {
        run.trace_out = std::fopen(o.out_path.c_str(), "w");
        if (run.trace_out == nullptr) {
            Error("cannot write the trace to " + o.out_path + ": " + std::strerror(errno));
            return kUsageError;
        }
    }
    const SoakRunResult result = RunSoakScenario(text, run);
    if (run.trace_out != nullptr) {
        std::fclose(run.trace_out);
    }
    if (progress >= 0) {
        close(progress);
    }
    std::printf("%s\n", FormatSoakSummary(name, result).c_str());
    std::fflush(stdout);
    if (!result.error.empty()) {
        std::fprintf(stderr, "zeltavo-sim soak: %s: %s\n", std::string(name).c_str(),
                     result.error.c_str());
        return 1;
    }
    if (!result.failure) {
        return 0;
    }
    const SoakFailure& f = *result.failure;
    const std::string scenario =
        ReproducingScenario(text, f.line, origin, f.violation.invariant + ": " + f.violation.detail,
                            run.replay, f.violation.expects);
    std::fprintf(stderr, "zeltavo-sim soak: %s failed at %s\n", std::string(name).c_str(),
                 DescribeFailure(f).c_str());
    if (!save_path.empty()) {
        std::ofstream file(save_path, std::ios::binary);
        file << scenario;
        std::fprintf(stderr, "zeltavo-sim soak: %s %s\n",
                     file ? "saved as" : "could not save it as", save_path.c_str());
    }
    std::fprintf(stderr,
                 "zeltavo-sim soak: the scenario below reproduces it; it can be saved into "
                 "scenarios/ as regression_NAME.scn\n%s",
                 scenario.c_str());
    return 1;
}

int RunSoak(const Options& o) {
    const SoakOptions& s = o.soak;
    if (!s.check_path.empty()) {
        std::string text;
        std::string error;
        if (!ReadScenario(s.check_path, &text, &error)) {
            Error(error);
            return kUsageError;
        }
        ParsedScenario parsed = ParseScenario(text);
        if (parsed.error) {
            std::fprintf(stderr, "%s\n", FormatParseError(s.check_path, *parsed.error).c_str());
            return kUsageError;
        }
        return RunSoakInProcess(o, s.check_path, "the scenario " + s.check_path, text, "");
    }
    if (s.print_scenario) {
        const std::string text =
            SoakScenarioText(s.first_seed, s.events, GenerateSoakCommands(s.first_seed, s.events));
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (!s.in_process) {
        return RunSoakSeeds(o);
    }
    const std::string seed = std::to_string(s.first_seed);
    const std::string text =
        SoakScenarioText(s.first_seed, s.events, GenerateSoakCommands(s.first_seed, s.events));
    const std::string origin =
        "seed " + seed + " of a soak of " + std::to_string(s.events) + " events, scheduler seed " +
        std::to_string(s.scheduler_seed) +
        (s.tick_start_ms != 0 ? ", tick start " + std::to_string(s.tick_start_ms) : std::string());
    const std::string save_path =
        s.save_dir.empty() ? std::string() : s.save_dir + "/soak_seed_" + seed + ".scn";
    return RunSoakInProcess(o, "seed " + seed, origin, text, save_path);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    OptionsResult parsed = ParseOptions(arguments);
    if (parsed.error) {
        Error(*parsed.error);
        std::fprintf(stderr, "Try 'zeltavo-sim --help'.\n");
        return kUsageError;
    }
    const Options& o = parsed.options;
    switch (o.mode) {
        case Mode::kHelp:
            std::fwrite(parsed.help.data(), 1, parsed.help.size(), stdout);
            return 0;
        case Mode::kVersion:
            std::printf("zeltavo-sim %s\n", std::string(ToolVersion()).c_str());
            return 0;
        case Mode::kDemo:
            return RunScenarioText(o, kDemoName, DemoScenario());
        case Mode::kInteractive:
            return RunInteractive(o);
        case Mode::kSoak:
            return RunSoak(o);
        case Mode::kExplore:
            return RunExplore(o);
        case Mode::kScenario: {
            std::string text;
            std::string error;
            if (!ReadScenario(o.scenario_path, &text, &error)) {
                Error(error);
                return kUsageError;
            }
            return RunScenarioText(o, o.scenario_path == "-" ? "stdin" : o.scenario_path, text);
        }
    }
    return kUsageError;
}
