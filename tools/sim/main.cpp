// zeltavo-sim: runs the camera viewer on the simulated device, from a scenario or by hand, and
// prints what the device does.
#ifdef ZELTAVO_LINE_EDITING
#include <editline/readline.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "resources/resource.h"
#include "resources/string_table.h"
#include "tools/program_image.h"
#include "tools/runner/runner.h"
#include "tools/scenario/scenario.h"
#include "tools/scenario/scenario_file.h"
#include "tools/screen/font.h"
#include "tools/screen/live_window.h"
#include "tools/screen/png_file.h"
#include "tools/sim/child_runs.h"
#include "tools/sim/console.h"
#include "tools/sim/control_socket.h"
#include "tools/sim/demo_scenario.h"
#include "tools/sim/options.h"
#include "tools/sim/session_record.h"
#include "tools/sim/schedule_run.h"
#include "tools/sim/search.h"
#include "tools/soak/soak.h"
#include "tools/soak/soak_generator.h"
#include "tools/trace/perfetto_trace.h"
#include "tools/trace/trace_format.h"

namespace {

using namespace sim::tool;

constexpr int kUsageError = kUsageErrorStatus;
constexpr int kOutputError = kOutputErrorStatus;
constexpr const char* kDemoName = "demo.scn";
// An interactive session ends after this many lines, as every loop of the tool has a bound.
constexpr std::uint32_t kMaxInteractiveLines = 10'000'000;

void Error(const std::string& message) {
    std::fprintf(stderr, "zeltavo-sim: %s\n", message.c_str());
}

// The class of the program's window, from its string table, for the timeline's foreground.
std::string ProgramWindowClass() {
    std::string name;
    if (const wchar_t* text = FindStringResource(IDC_ZELTAVO); text != nullptr) {
        for (; *text != L'\0'; ++text) {
            name += static_cast<char>(*text);
        }
    }
    return name;
}

// The folder of a scenario file, where the files it names are found.
std::string FolderOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Writes the screen to DIR/tMS.png each time it changes; a second change within the same
// millisecond gets tMS_000002.png, and so on, so that the names sort in time order. The folder is
// made if it is not there. A snapshot that cannot be written is lost output: it is said once, and
// the run stops with the write-failure status, as it does when the trace cannot be written.
class SnapshotWriter {
  public:
    explicit SnapshotWriter(std::string dir) : dir_(std::move(dir)) {}

    bool Enabled() const { return !dir_.empty(); }
    // Set from the simulated thread that changed the screen, read by the harness's.
    bool Failed() const { return failed_.load(); }

    // False, said, when the folder is not there and cannot be made; true without a folder.
    bool MakeFolder() {
        if (!Enabled()) {
            return true;
        }
        std::error_code error;
        std::filesystem::create_directories(dir_, error);
        if (error && !std::filesystem::is_directory(dir_)) {
            Fail("cannot make the folder " + dir_ + ": " + error.message());
        }
        return !failed_;
    }

    void Changed(std::uint64_t t_ms, const sim::ScreenImage& screen) {
        if (failed_ || (written_ && screen.pixels == last_.pixels)) {
            return;
        }
        same_ms_ = written_ && t_ms == last_ms_ ? same_ms_ + 1 : 1;
        char name[48];
        // The names sort in time order: "_" sorts after ".", and the count has a fixed width.
        std::snprintf(name, sizeof name, same_ms_ == 1 ? "/t%08llu.png" : "/t%08llu_%06u.png",
                      static_cast<unsigned long long>(t_ms), same_ms_);
        std::string error;
        if (!WritePng(dir_ + name, screen, &error)) {
            Fail(error);
            return;
        }
        last_ = screen;
        last_ms_ = t_ms;
        written_ = true;
    }

  private:
    void Fail(const std::string& reason) {
        Error("--snapshots: " + reason + "; the run stops");
        failed_.store(true);
    }

    std::string dir_;
    sim::ScreenImage last_;
    std::uint64_t last_ms_ = 0;
    unsigned same_ms_ = 0;
    bool written_ = false;
    std::atomic<bool> failed_{false};
};

// `snapshots` is the run's --snapshots writer; it must outlive the runner.
RunnerOptions MakeRunnerOptions(const Options& o, bool realtime, SnapshotWriter& snapshots,
                                std::string base_dir = "") {
    RunnerOptions r;
    r.base_dir = std::move(base_dir);
    r.painter = &DeviceFont();
    if (o.format == TraceFormat::kPerfetto) {
        r.device.timeline_capacity = kPerfettoTimelineCapacity;
    }
    if (snapshots.Enabled()) {
        r.on_device = [&snapshots](sim::Device& device) {
            device.WatchScreen([&snapshots](std::uint64_t t_ms, const sim::ScreenImage& screen) {
                snapshots.Changed(t_ms, screen);
            });
        };
    }
    r.device.scheduler = realtime ? sim::Scheduler::kRealTime : sim::Scheduler::kDeterministic;
    r.device.seed = o.seed;
    r.device.rule = o.rule;
    r.device.chooser = MakeChooser(o);
    r.device.screen_width = o.screen_width;
    r.device.screen_height = o.screen_height;
    r.device.tick_start_ms = o.tick_start_ms;
    r.program = sim::tool::ViewerProgram();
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

// Where a run's trace goes: --out FILE or standard output.
class Output {
  public:
    // False, with the reason, when --out cannot be opened.
    bool Open(const std::string& path, std::string* error) {
        if (path.empty()) {
            return true;
        }
        // "-" is standard output, as "--scenario -" is standard input.
        if (path == "-") {
            file_ = stdout;
            name_ = "standard output";
            return true;
        }
        file_ = std::fopen(path.c_str(), "w");
        if (file_ == nullptr) {
            *error = "cannot write the trace to " + path + ": " + std::strerror(errno);
            return false;
        }
        name_ = path;
        return true;
    }
    // Closing is the last write: a file system may report a failure only then.
    bool Close(std::string* error) {
        const bool flushed = std::fflush(file_) == 0 && std::ferror(file_) == 0;
        const int saved = errno;
        const bool closed = file_ == stdout || std::fclose(file_) == 0;
        if (!flushed || !closed) {
            *error = "cannot write the trace to " + name_ + ": " +
                     std::strerror(flushed ? errno : saved);
        }
        file_ = nullptr;
        return flushed && closed;
    }
    std::FILE* File() const { return file_; }
    const std::string& Name() const { return name_; }

  private:
    std::FILE* file_ = stdout;
    std::string name_ = "standard output";
};

RunHeader MakeHeader(const Options& o, std::string_view scenario, bool realtime) {
    RunHeader h;
    h.version = std::string(ToolVersion());
    h.scenario = std::string(scenario);
    h.realtime = realtime;
    h.seed = o.seed;
    h.rule = o.rule;
    h.schedule_token = o.schedule_token;
    h.screen_width = o.screen_width;
    h.screen_height = o.screen_height;
    h.tick_start_ms = o.tick_start_ms;
    return h;
}

// The end of a run's output: the rest of the trace, the summary of a text run, then the check
// that all of it reached its file. Returns the run's status.
int FinishOutput(const Options& o, Runner& runner, TraceWriter& writer, Output& output,
                 const SnapshotWriter& snapshots) {
    if (!writer.Failed() && runner.GetDevice() != nullptr) {
        sim::Device& device = *runner.GetDevice();
        if (writer.WriteNew(device) && o.format == TraceFormat::kText) {
            writer.WriteText(FormatSummary(writer.Counted().Result(ReadFinalState(device))));
        } else if (!writer.Failed()) {
            writer.WriteEnd(device);
        }
    }
    std::string error = writer.Error();
    if (!output.Close(&error) || writer.Failed()) {
        Error(error);
        return kOutputError;
    }
    // A failed snapshot has said so already.
    return snapshots.Failed() ? kOutputError : runner.ExitStatus();
}

// Opens where the trace goes and makes the snapshots' folder, as every run that shows the device
// does first. Returns 0, or the status the run ends with.
int OpenRunOutputs(const Options& o, Output& output, SnapshotWriter& snapshots) {
    std::string error;
    if (!output.Open(o.out_path, &error)) {
        Error(error);
        return kOutputError;
    }
    return snapshots.MakeFolder() ? 0 : kOutputError;
}

int RunWindowed(const Options& o, std::string_view file_name, const std::vector<Command>* scenario);

// Opens --record's file, with the command line that replays it in its header; false, said, when
// it cannot be made.
bool OpenRecord(const Options& o, SessionRecord& record) {
    std::string replay = "zeltavo-sim --scenario " + o.record_path;
    if (o.screen_width != 480 || o.screen_height != 272) {
        replay +=
            " --screen " + std::to_string(o.screen_width) + "x" + std::to_string(o.screen_height);
    }
    if (o.tick_start_ms != 0) {
        replay += " --tick-start " + std::to_string(o.tick_start_ms);
    }
    replay += "   (--realtime: at the pace it was played)";
    std::string error;
    if (!record.Open(o.record_path, replay, &error)) {
        Error(error);
        return false;
    }
    return true;
}

// Ends --record's file; a line that could not be written is lost output, status 3.
int CloseRecord(SessionRecord& record, int status) {
    std::string error;
    if (!record.Close(&error)) {
        Error(error);
        return status == kUsageError ? status : kOutputError;
    }
    return status;
}

// The end of a deterministic run's schedule: the record a search asked for, and the token of a
// run that failed, with the command that replays it. Returns the run's status.
int FinishSchedule(const Options& o, Runner& runner, const RunnerOptions& runner_options,
                   std::string_view file_name, int status) {
    if (o.realtime || runner.GetDevice() == nullptr) {
        return status;
    }
    const ScheduleLog log = LogOfRun(*runner.GetDevice(), runner_options.device.chooser.get());
    if (!o.schedule_log_path.empty()) {
        std::string error;
        if (!WriteScheduleLog(o.schedule_log_path, log, &error)) {
            Error(error);
            return kOutputError;
        }
    }
    if (status == 1 && o.schedule_log_path.empty()) {
        if (log.token.empty()) {
            Error(
                "the run made more choices than it keeps; its schedule token is lost (replay "
                "it with its seed)");
        } else {
            const bool from_file = file_name != "stdin" && file_name != kDemoName;
            Error("schedule token " + log.token + "; replay: zeltavo-sim" +
                  (from_file ? " --scenario " + std::string(file_name) : std::string()) +
                  " --schedule-token " + log.token +
                  (file_name == "stdin" ? " --scenario FILE, the same scenario in FILE" : ""));
        }
    }
    return status;
}

int RunScenarioText(const Options& o, std::string_view file_name, std::string_view text) {
    ParsedScenario parsed = ParseScenario(text, ParserOptions{o.screen_width, o.screen_height});
    if (parsed.error) {
        std::fprintf(stderr, "%s\n", FormatParseError(file_name, *parsed.error).c_str());
        return kUsageError;
    }
    if (o.window) {
        return RunWindowed(o, file_name, &parsed.commands);
    }
    Output output;
    SnapshotWriter snapshots(o.snapshots_dir);
    if (const int status = OpenRunOutputs(o, output, snapshots); status != 0) {
        return status;
    }
    RunnerOptions runner_options = MakeRunnerOptions(o, o.realtime, snapshots, FolderOf(file_name));
    // The trace is given back once it is written and the runner has taken from it what its
    // checks still need, so that a run of any length keeps only what one command leaves.
    runner_options.trace_checks = TraceChecksOf(parsed.commands);
    Runner runner(runner_options);
    TraceWriter writer(output.File(), o.format, output.Name());
    writer.SetProgramClass(ProgramWindowClass());
    writer.WriteHeader(MakeHeader(o, file_name, o.realtime));
    RunCommands(runner, parsed.commands, [&](const Command& c, const StepResult& result) {
        if (sim::Device* device = runner.GetDevice(); device != nullptr) {
            if (writer.WriteNew(*device)) {
                device->ReleaseTrace(std::min<std::uint64_t>(writer.Written(), runner.TraceRead()));
            }
        }
        ReportStep(file_name, c, result);
        return !writer.Failed() && !snapshots.Failed();
    });
    runner.EnsureDevice();
    const int status = FinishOutput(o, runner, writer, output, snapshots);
    return FinishSchedule(o, runner, runner_options, file_name, status);
}

// Prints an interactive session's trace from a thread of its own, so that the effects of a
// command show while the program is still working on it. Console text (the banner, help, state)
// goes to standard error, so that standard output holds only the trace. What is printed and
// read by the runner's checks is given back, so that a session of any length keeps only what is
// still to be printed or checked.
class LivePrinter {
  public:
    LivePrinter(std::FILE* out, TraceFormat format, const std::string& destination)
        : writer_(out, format, destination) {
        writer_.SetProgramClass(ProgramWindowClass());
    }
    ~LivePrinter() { Stop(); }

    void Start(sim::Device& device, const Runner& runner) {
        if (thread_.joinable()) {
            return;
        }
        device_ = &device;
        runner_ = &runner;
        // The printer sleeps until the device records something: an idle session costs no
        // wake-ups.
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                Flush();
                device_->WaitForTrace(Written());
            }
        });
    }
    // False once a write has failed.
    bool Flush() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (device_ != nullptr && writer_.WriteNew(*device_)) {
            // Only this printer gives entries back, and always under its lock.
            device_->ReleaseTrace(std::min<std::uint64_t>(writer_.Written(), runner_->TraceRead()));
        }
        return !writer_.Failed();
    }
    std::uint64_t Written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writer_.Written();
    }
    void Say(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    void Stop() {
        stop_.store(true);
        if (device_ != nullptr) {
            device_->EndTraceWaits();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        Flush();
    }
    // Only once Stop has returned.
    TraceWriter& Writer() { return writer_; }

  private:
    TraceWriter writer_;
    sim::Device* device_ = nullptr;
    const Runner* runner_ = nullptr;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

using ReadResult = BoundedLineReader::Result;

#ifdef ZELTAVO_LINE_EDITING
// What the console's own reading of keys met: a read error that readline reports only as an end.
std::atomic<int> g_console_read_errno{0};

// Keys for readline, read as they come; an interrupt or an error ends the line being edited.
int ReadConsoleKey(std::FILE*) {
    while (true) {
        unsigned char key = 0;
        const ssize_t n = read(STDIN_FILENO, &key, 1);
        if (n == 1) {
            return key;
        }
        if (n < 0 && errno == EINTR && !g_interrupted.load()) {
            continue;
        }
        if (n < 0 && errno != EINTR) {
            g_console_read_errno.store(errno);
        }
        return EOF;
    }
}

// The candidates readline asks for one by one.
std::vector<std::string> g_completions;
char* NextCompletion(const char*, int state) {
    const auto index = static_cast<std::size_t>(state);
    return index < g_completions.size() ? strdup(g_completions[index].c_str()) : nullptr;
}

char** CompleteWord(const char* text, int start, int) {
    // Only the console's words: never file names, which no command but two takes.
    rl_attempted_completion_over = 1;
    g_completions = CompletionsAt(rl_line_buffer, static_cast<std::size_t>(start));
    return rl_completion_matches(text, &NextCompletion);
}

// Reads the session's lines: with line editing, completion and a history kept between sessions
// on a terminal, plainly otherwise; bounded either way.
class LineReader {
  public:
    explicit LineReader(bool console) : console_(console), plain_(STDIN_FILENO, kMaxLineBytes) {
        if (!console_) {
            return;
        }
        // The prompt and the editing go to standard error, with the console text.
        rl_outstream = stderr;
        rl_getc_function = &ReadConsoleKey;
        rl_attempted_completion_function = &CompleteWord;
        stifle_history(kHistoryLines);
        history_ = HistoryPath();
        if (!history_.empty()) {
            std::error_code ignored;
            std::filesystem::create_directories(std::filesystem::path(history_).parent_path(),
                                                ignored);
            read_history(history_.c_str());
        }
    }
    ~LineReader() {
        // A history that cannot be kept costs the next session its recall, nothing else.
        if (console_ && !history_.empty()) {
            write_history(history_.c_str());
        }
    }
    ReadResult Read(std::string* line, std::string* error) {
        if (!console_) {
            return plain_.Read(line, error);
        }
        char* text = readline("> ");
        if (text == nullptr) {
            if (g_interrupted.load()) {
                return ReadResult::kInterrupted;
            }
            if (const int code = g_console_read_errno.load(); code != 0) {
                *error = std::strerror(code);
                return ReadResult::kError;
            }
            return ReadResult::kEnd;
        }
        const bool too_long = std::strlen(text) > kMaxLineBytes;
        *line = too_long ? std::string() : std::string(text);
        std::free(text);
        if (too_long) {
            return ReadResult::kTooLong;
        }
        if (line->find_first_not_of(" \t") != std::string::npos) {
            add_history(line->c_str());
        }
        return ReadResult::kLine;
    }

  private:
    static constexpr int kHistoryLines = 1000;
    bool console_;
    BoundedLineReader plain_;
    std::string history_;
};
#else
// Built for a target that lacks the line-editing library: plain lines, on a terminal too.
class LineReader {
  public:
    explicit LineReader(bool console) : plain_(STDIN_FILENO, kMaxLineBytes) { (void)console; }
    ReadResult Read(std::string* line, std::string* error) { return plain_.Read(line, error); }

  private:
    BoundedLineReader plain_;
};
#endif

// "help" and "help COMMAND" in a session.
std::string SessionHelpFor(std::string_view line) {
    std::string_view rest = line.substr(std::min<std::size_t>(4, line.size()));
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (rest.empty()) {
        return std::string(LanguageHelp()) + std::string(SessionHelp());
    }
    std::string text;
    CommandHelp(rest.substr(0, rest.find_first_of(" \t")), &text);
    return text;
}

bool IsHelp(std::string_view word) {
    return word == "help" || word.rfind("help ", 0) == 0 || word.rfind("help\t", 0) == 0;
}

int RunInteractive(const Options& o) {
    Output output;
    SnapshotWriter snapshots(o.snapshots_dir);
    if (const int status = OpenRunOutputs(o, output, snapshots); status != 0) {
        return status;
    }
    SessionRecord record;
    if (!OpenRecord(o, record)) {
        return kUsageError;
    }
    const bool console = isatty(STDIN_FILENO) != 0;
    InstallInterruptHandler();
    Runner runner(MakeRunnerOptions(o, true, snapshots));
    ScenarioParser parser(ParserOptions{o.screen_width, o.screen_height});
    LivePrinter printer(output.File(), o.format, output.Name());
    printer.Writer().WriteHeader(MakeHeader(o, "stdin", true));
    LineReader reader(console);
    if (console) {
        printer.Say(
            "zeltavo-sim: type commands (Tab completes); help lists them, help COMMAND tells "
            "one, state shows the device, quit or Ctrl-C ends the session.\n");
    }
    // A session in which a command was malformed or refused ends with status 1, as a scenario
    // with a failed expect does, so that a script feeding it notices.
    bool command_failed = false;
    // Standard input that could not be read is a usage error, as for --scenario -.
    bool read_failed = false;
    std::string line;
    for (std::uint32_t number = 1; number <= kMaxInteractiveLines; ++number) {
        std::string why;
        const ReadResult read = reader.Read(&line, &why);
        if (read == ReadResult::kEnd) {
            break;
        }
        if (read == ReadResult::kInterrupted) {
            printer.Say("interrupted; the session ends\n");
            break;
        }
        if (read == ReadResult::kError) {
            Error("cannot read standard input: " + why + "; the session ends");
            read_failed = true;
            break;
        }
        if (read == ReadResult::kTooLong) {
            std::fprintf(stderr, "stdin:%u: the line is longer than %zu bytes; it is not run\n",
                         number, kMaxLineBytes);
            command_failed = true;
            continue;
        }
        std::string_view word(line);
        word.remove_prefix(std::min(word.find_first_not_of(" \t"), word.size()));
        word = word.substr(0, word.find_last_not_of(" \t\r") + 1);
        if (word == "quit") {
            break;
        }
        if (IsHelp(word)) {
            printer.Say(SessionHelpFor(word));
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
            command_failed = true;
            continue;
        }
        if (!parsed.command) {
            continue;
        }
        const std::uint64_t start_ms =
            runner.GetDevice() != nullptr ? runner.GetDevice()->NowMs() : 0;
        StepResult result = runner.Execute(*parsed.command);
        if (runner.GetDevice() != nullptr) {
            printer.Start(*runner.GetDevice(), runner);
            if (result.status != StepStatus::kRejected) {
                record.Command(word, start_ms);
            }
            record.Done(runner.GetDevice()->NowMs());
        }
        const bool written = printer.Flush();
        ReportStep("stdin", *parsed.command, result);
        command_failed = command_failed || result.status == StepStatus::kRejected;
        if (!written || snapshots.Failed()) {
            break;
        }
        if (result.status == StepStatus::kStopTimeReached) {
            runner.EnsureDevice().Note("the stop time has come: the session is cut at line " +
                                       std::to_string(number));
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
    int status = FinishOutput(o, runner, printer.Writer(), output, snapshots);
    status = status == 0 && command_failed ? 1 : status;
    return CloseRecord(record, read_failed && status <= 1 ? kUsageError : status);
}

// The device's state for query-state on the control socket: what `state` tells a person.
ControlSocket::Json QueryState(Runner& runner) {
    using Json = ControlSocket::Json;
    sim::Device* device = runner.GetDevice();
    if (device == nullptr) {
        return Json{{"t_ms", 0}, {"program", {{"booted", false}}}};
    }
    const FinalState f = ReadFinalState(*device);
    const std::string foreground = device->ForegroundClass();
    Json state{
        {"t_ms", device->NowMs()},
        {"program",
         {{"booted", f.booted},
          {"exited", f.exit_code.has_value()},
          {"exit_code", f.exit_code ? Json(*f.exit_code) : Json()}}},
        {"window",
         {{"exists", f.window.exists},
          {"visible", f.window.visible},
          {"topmost", f.window.topmost},
          {"foreground", f.window.foreground},
          {"x", f.window.x},
          {"y", f.window.y},
          {"width", f.window.width},
          {"height", f.window.height}}},
        {"foreground", foreground.empty() ? Json() : Json(foreground)},
        {"taskbar", {{"exists", f.has_taskbar}, {"visible", f.taskbar_visible}}},
        {"picture",
         {{"on", f.has_driver && f.path == sim::CapturePath::kShowing},
          {"rotation",
           f.has_driver && f.path == sim::CapturePath::kShowing ? Json(f.rotation) : Json()}}},
        {"driver",
         {{"exists", f.has_driver},
          {"path", f.has_driver ? Json(CapturePathName(f.path)) : Json()},
          {"camera_connected", f.has_driver && device->Driver().CameraConnected()},
          {"requests", device->RequestCount()}}},
        {"threads", device->LiveThreads()},
        {"handles", device->OpenHandles()}};
    return state;
}

// A session driven through --control SOCKET: each request a command of the scenario language (or
// query-state, help, quit), answered on the socket, and every trace entry sent as an event as it
// is written; the trace goes to --out or standard output as in any run.
int RunControlled(const Options& o) {
    using Json = ControlSocket::Json;
    Output output;
    SnapshotWriter snapshots(o.snapshots_dir);
    if (const int status = OpenRunOutputs(o, output, snapshots); status != 0) {
        return status;
    }
    SessionRecord record;
    if (!OpenRecord(o, record)) {
        return kUsageError;
    }
    InstallInterruptHandler();
    ControlSocket control;
    std::string error;
    const Json greeting{
        {"tool", "zeltavo-sim"},
        {"version", std::string(ToolVersion())},
        {"schema", kTraceSchemaVersion},
        {"commands", {"COMMAND of the scenario language", "query-state", "help", "quit"}}};
    if (!control.Listen(o.control_path, greeting, &error)) {
        Error(error);
        return kUsageError;
    }
    Runner runner(MakeRunnerOptions(o, true, snapshots));
    ScenarioParser parser(ParserOptions{o.screen_width, o.screen_height});
    LivePrinter printer(output.File(), o.format, output.Name());
    printer.Writer().WriteHeader(MakeHeader(o, o.control_path, true));
    printer.Writer().Observe([&control](const sim::TraceEntry& e, const sim::RequestRecord* r) {
        control.EventText("TRACE", FormatJsonEntry(e, r));
    });
    bool command_failed = false;
    bool read_failed = false;
    for (std::uint32_t number = 1; number <= kMaxInteractiveLines; ++number) {
        ControlSocket::Request request;
        const ControlSocket::Result next = control.Next(&request, &error);
        if (next == ControlSocket::Result::kEnd) {
            break;
        }
        if (next == ControlSocket::Result::kInterrupted) {
            printer.Say("interrupted; the session ends\n");
            break;
        }
        if (next == ControlSocket::Result::kError) {
            Error("--control: cannot read from the client: " + error + "; the session ends");
            read_failed = true;
            break;
        }
        std::string_view word(request.execute);
        word.remove_prefix(std::min(word.find_first_not_of(" \t"), word.size()));
        word = word.substr(0, word.find_last_not_of(" \t\r") + 1);
        if (word == "quit") {
            control.Return(request.id, Json::object());
            break;
        }
        if (word == "query-state") {
            control.Return(request.id, QueryState(runner));
            continue;
        }
        if (IsHelp(word)) {
            control.Return(request.id, Json{{"text", SessionHelpFor(word)}});
            continue;
        }
        LineResult parsed = parser.ParseLine(word, number);
        if (parsed.error) {
            control.Fail(request.id, "GenericError", FormatParseError("control", *parsed.error));
            command_failed = true;
            continue;
        }
        if (!parsed.command) {
            control.Return(request.id, Json::object());
            continue;
        }
        const std::uint64_t start_ms =
            runner.GetDevice() != nullptr ? runner.GetDevice()->NowMs() : 0;
        StepResult result = runner.Execute(*parsed.command);
        if (runner.GetDevice() != nullptr) {
            printer.Start(*runner.GetDevice(), runner);
            if (result.status != StepStatus::kRejected) {
                record.Command(word, start_ms);
            }
            record.Done(runner.GetDevice()->NowMs());
        }
        // The events of the command go out before its answer.
        const bool written = printer.Flush();
        Json answer{{"status", result.status == StepStatus::kDone         ? "ok"
                               : result.status == StepStatus::kRejected   ? "rejected"
                               : result.status == StepStatus::kNotSettled ? "not-settled"
                                                                          : "stop-time"}};
        if (!result.message.empty()) {
            answer["message"] = result.message;
        }
        if (result.expect) {
            answer["expect"] = Json{{"held", result.expect->held},
                                    {"expected", result.expect->expected},
                                    {"actual", result.expect->actual}};
            command_failed = command_failed || !result.expect->held;
        }
        control.Return(request.id, answer);
        ReportStep("control", *parsed.command, result);
        command_failed = command_failed || result.status == StepStatus::kRejected;
        if (!written || snapshots.Failed() || result.status == StepStatus::kNotSettled ||
            result.status == StepStatus::kStopTimeReached) {
            break;
        }
        if (runner.GetDevice() != nullptr && runner.GetDevice()->Exited()) {
            printer.Say("the program has ended; the session ends\n");
            break;
        }
    }
    printer.Stop();
    int status = FinishOutput(o, runner, printer.Writer(), output, snapshots);
    status = status == 0 && command_failed ? 1 : status;
    return CloseRecord(record, read_failed && status <= 1 ? kUsageError : status);
}

// Lines for a run with the live window: the window's keys and clicks, and with --interactive
// the typed lines, in the order they come. Bounded: a line past the bound is dropped and said so.
class InputQueue {
  public:
    struct Line {
        std::string text;
        bool typed = false;  // from standard input, not from the window
    };
    static constexpr std::size_t kMaxLines = 1024;

    void Push(std::string text, bool typed) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lines_.size() >= kMaxLines) {
            Error("too many inputs waiting; \"" + text + "\" is dropped");
            return;
        }
        quit_ = quit_ || text == "quit";
        lines_.push_back(Line{std::move(text), typed});
        ready_.notify_one();
    }
    // Waits for the next line.
    Line Pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !lines_.empty(); });
        Line line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }
    bool QuitAsked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return quit_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Line> lines_;
    bool quit_ = false;
};

// The live window: the harness runs on a thread of its own (the scenario first, if any, then the
// window's inputs and typed lines), while this thread runs the window, as windowing systems
// want their main thread. The run ends when the window is closed or quit is asked for; the
// window stays open after the program has ended, to show its last screen.
int RunWindowed(const Options& o, std::string_view file_name,
                const std::vector<Command>* scenario) {
    if (std::string why; !LiveWindowSupported() || !LiveWindowDisplayAvailable(&why)) {
        Error(LiveWindowSupported()
                  ? why
                  : "--window: this build has no live window (SDL2 was not found)");
        return kUsageError;
    }
    Output output;
    SnapshotWriter snapshots(o.snapshots_dir);
    if (const int opened = OpenRunOutputs(o, output, snapshots); opened != 0) {
        return opened;
    }
    SessionRecord record;
    if (!OpenRecord(o, record)) {
        return kUsageError;
    }
    // Ctrl-C closes the window and ends the run as quit does, with the summary, also where the
    // shell that started it left SIGINT ignored.
    InstallInterruptHandler();
    // Shared with the reader of standard input, which may still wait for a line at the end.
    auto queue = std::make_shared<InputQueue>();
    auto read_failed = std::make_shared<std::atomic<bool>>(false);
    std::atomic<sim::Device*> device{nullptr};
    std::atomic<bool> finished{false};
    int status = 0;
    std::atomic<bool> window_closed{false};
    LiveStory story;
    std::thread harness([&] {
        RunnerOptions runner_options = MakeRunnerOptions(o, true, snapshots, FolderOf(file_name));
        // Only typed lines can hold checks beyond the scenario's; the window's keys never do.
        if (o.mode != Mode::kInteractive) {
            runner_options.trace_checks =
                scenario != nullptr ? TraceChecksOf(*scenario) : TraceChecks{false, false, false};
        }
        Runner runner(runner_options);
        LivePrinter printer(output.File(), o.format, output.Name());
        printer.Writer().WriteHeader(MakeHeader(o, file_name, true));
        printer.Writer().Observe(
            [&story](const sim::TraceEntry& e, const sim::RequestRecord*) { story.Add(e); });
        sim::Device& d = runner.EnsureDevice();
        device.store(&d);
        printer.Start(d, runner);
        bool going = true;
        auto step = [&](const Command& c, std::string_view source, std::string_view text) {
            const std::uint64_t start_ms = d.NowMs();
            StepResult result = runner.Execute(c);
            if (result.status != StepStatus::kRejected) {
                record.Command(text, start_ms);
            }
            record.Done(d.NowMs());
            const bool written = printer.Flush();
            story.Settled();
            ReportStep(source, c, result);
            going = written && !snapshots.Failed() &&
                    result.status != StepStatus::kStopTimeReached &&
                    result.status != StepStatus::kNotSettled;
        };
        ScenarioParser parser(ParserOptions{o.screen_width, o.screen_height});
        if (scenario != nullptr) {
            for (const Command& c : *scenario) {
                if (!going || queue->QuitAsked()) {
                    break;
                }
                step(c, file_name, c.text);
            }
        } else if (o.mode != Mode::kInteractive) {
            // The window shows the device from its boot.
            step(*parser.ParseLine("start", 0).command, "window", "start");
        }
        for (std::uint32_t number = 1; going && number <= kMaxInteractiveLines; ++number) {
            const InputQueue::Line line = queue->Pop();
            if (line.text == "quit") {
                break;
            }
            if (line.typed && IsHelp(line.text)) {
                printer.Say(SessionHelpFor(line.text));
                continue;
            }
            if (line.typed && line.text == "state") {
                printer.Say(DescribeState(d));
                continue;
            }
            LineResult parsed = parser.ParseLine(line.text, number);
            const char* source = line.typed ? "stdin" : "window";
            if (parsed.error) {
                std::fprintf(stderr, "%s\n", FormatParseError(source, *parsed.error).c_str());
            } else if (parsed.command) {
                step(*parsed.command, source, line.text);
            }
        }
        printer.Stop();
        status = FinishOutput(o, runner, printer.Writer(), output, snapshots);
        finished.store(true);
        // The window may be drawing the device's last screen right now: the device (the
        // runner's) must outlive the window.
        window_closed.wait(false);
    });
    if (o.mode == Mode::kInteractive) {
        // Never joined: it may wait for a line when the window closes, and ends with the process.
        std::thread([queue, read_failed] {
            BoundedLineReader reader(STDIN_FILENO, kMaxLineBytes);
            std::string line;
            std::string why;
            for (std::uint32_t number = 1; number <= kMaxInteractiveLines; ++number) {
                const ReadResult read = reader.Read(&line, &why);
                if (read == ReadResult::kError) {
                    Error("cannot read standard input: " + why + "; the session ends");
                    read_failed->store(true);
                }
                if (read != ReadResult::kLine && read != ReadResult::kTooLong) {
                    break;
                }
                if (read == ReadResult::kTooLong) {
                    std::fprintf(stderr,
                                 "stdin:%u: the line is longer than %zu bytes; it is not run\n",
                                 number, kMaxLineBytes);
                    continue;
                }
                std::string_view word(line);
                word.remove_prefix(std::min(word.find_first_not_of(" \t"), word.size()));
                word = word.substr(0, word.find_last_not_of(" \t\r") + 1);
                queue->Push(std::string(word), true);
            }
            queue->Push("quit", true);
        }).detach();
    }
    LiveWindow window;
    window.scale = o.scale;
    window.painter = &DeviceFont();
    window.story = &story;
    window.device = [&] { return device.load(); };
    window.input = [&](std::string line) { queue->Push(std::move(line), false); };
    window.finished = [&] { return finished.load() || g_interrupted.load(); };
    std::string error;
    const bool shown = RunLiveWindow(window, &error);
    window_closed.store(true);
    window_closed.notify_all();
    queue->Push("quit", false);
    harness.join();
    if (!shown) {
        Error(error);
        return CloseRecord(record, kUsageError);
    }
    return CloseRecord(record, read_failed->load() && status <= 1 ? kUsageError : status);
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
    run.replay = ReplaySettings{o.soak.scheduler_seed, o.soak.tick_start_ms};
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
    Output output;
    std::optional<TraceWriter> trace;
    if (!o.out_path.empty()) {
        std::string error;
        if (!output.Open(o.out_path, &error)) {
            Error(error);
            return kOutputError;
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
        return output_failed ? kOutputError : 1;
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

int RunSoak(const Options& o) {
    const SoakOptions& s = o.soak;
    if (!s.check_path.empty()) {
        std::string text;
        std::string error;
        if (!ReadScenarioFile(s.check_path, &text, &error)) {
            Error(error);
            return kUsageError;
        }
        ParsedScenario parsed = ParseScenario(text);
        if (parsed.error) {
            std::fprintf(stderr, "%s\n", FormatParseError(s.check_path, *parsed.error).c_str());
            return kUsageError;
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
                return kOutputError;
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

// Whether two paths name one file, by its device and inode, whatever the spelling.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat first = {};
    struct stat second = {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

int Run(const OptionsResult& parsed) {
    const Options& o = parsed.options;
    // The trace written over the scenario it comes from would destroy the scenario.
    for (const std::string& input : {o.scenario_path, o.soak.check_path}) {
        if (!o.out_path.empty() && o.out_path != "-" && !input.empty() && input != "-" &&
            SameFile(o.out_path, input)) {
            Error("--out " + o.out_path + " is the scenario file " + input +
                  ": the trace would overwrite it");
            return kUsageError;
        }
    }
    switch (o.mode) {
        case Mode::kHelp:
            std::fwrite(parsed.help.data(), 1, parsed.help.size(), stdout);
            return 0;
        case Mode::kVersion:
            std::printf("zeltavo-sim %s\n", std::string(ToolVersion()).c_str());
            return 0;
        case Mode::kDemo:
            if (o.window) {
                // The bare device, left to the mouse and the keys.
                return RunWindowed(o, "window", nullptr);
            }
            return RunScenarioText(o, kDemoName, DemoScenario());
        case Mode::kInteractive:
            return o.window ? RunWindowed(o, "stdin", nullptr) : RunInteractive(o);
        case Mode::kControl:
            return RunControlled(o);
        case Mode::kSoak:
            return RunSoak(o);
        case Mode::kExplore:
            return o.search.kind == SearchKind::kRandom ? RunExplore(o) : RunSearch(o);
        case Mode::kScenario: {
            std::string text;
            std::string error;
            if (!ReadScenarioFile(o.scenario_path, &text, &error)) {
                Error(error);
                return kUsageError;
            }
            return RunScenarioText(o, o.scenario_path == "-" ? "stdin" : o.scenario_path, text);
        }
    }
    return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (`| head`) is a failed write, said and given status 3 like any
    // other, not a silent death by signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    OptionsResult parsed = ParseOptions(arguments);
    if (parsed.error) {
        Error(*parsed.error);
        std::fprintf(stderr, "Try 'zeltavo-sim --help'.\n");
        return kUsageError;
    }
    int status = 0;
    try {
        status = Run(parsed);
    } catch (const sim::RunFailure& failure) {
        // A deadlock, a livelock or a fault of the simulator ends the run; said in a line of its
        // own, which soak and explore look for in a child's output, and ended as an abort, as
        // they count it.
        std::fprintf(stderr, "simulator: %s\n", failure.what());
        std::fflush(stderr);
        std::abort();
    }
    // Whatever went to standard output (a help, a soak's lines, a printed scenario) must have
    // reached it; a trace there was checked as it was written.
    // A trace that failed has said so already.
    const bool flushed = std::fflush(stdout) == 0;
    if (status != kOutputError && (!flushed || std::ferror(stdout) != 0)) {
        // An earlier failed write leaves only the error flag; its errno is long gone.
        Error(std::string("cannot write to standard output") +
              (flushed ? std::string() : std::string(": ") + std::strerror(errno)));
        return status == 0 || status == 1 ? kOutputError : status;
    }
    return status;
}
