#include "tools/runner/runner.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/devices/capture_driver.h"
#include "platform/sim/trace.h"
#include "protocol/names.h"
#include "tools/runner/screen_checks.h"
#include "tools/sim/exit_status.h"

namespace sim::tool {
namespace {

// The named mutex whose existence marks a running copy of the program.
constexpr const wchar_t* kInstanceMutexName = L"ZeltavoInstance";

std::string TextOf(const Command& c) {
    return c.text.empty() ? FormatCommand(c) : c.text;
}

// Records a command's input entry: a parsed line as written, without a copy.
void RecordInput(Device& d, const Command& c) {
    if (c.text.empty()) {
        d.Input(FormatCommand(c));
    } else {
        d.Input(c.text);
    }
}

}  // namespace

Runner::Runner(const RunnerOptions& options)
    : options_(options), unchecked_(options.max_unchecked) {}

std::string Runner::FilePath(const std::string& name) const {
    if (name.empty() || name[0] == '/' || options_.base_dir.empty()) {
        return name;
    }
    return options_.base_dir + "/" + name;
}

Device& Runner::EnsureDevice() {
    if (device_) {
        return *device_;
    }
    device_ = std::make_unique<Device>(options_.device);
    device_->SetTextPainter(options_.painter);
    if (options_.on_device) {
        options_.on_device(*device_);
    }
    for (const Command& set_up : pending_) {
        RecordInput(*device_, set_up);
        Apply(set_up);
    }
    pending_.clear();
    return *device_;
}

bool Runner::TimeLeft() {
    if (options_.stop_at_ms && device_->NowMs() >= *options_.stop_at_ms) {
        stop_time_reached_ = true;
        return false;
    }
    return true;
}

StepStatus Runner::SettleNow() {
    Device& d = *device_;
    const std::uint64_t limit = d.NowMs() + d.Options().settle_limit_ms;
    if (!options_.stop_at_ms || *options_.stop_at_ms > limit) {
        if (!d.Settle()) {
            not_settled_ = true;
            return StepStatus::kNotSettled;
        }
        return StepStatus::kDone;
    }
    if (!d.SettleUntil(*options_.stop_at_ms)) {
        stop_time_reached_ = true;
        return StepStatus::kStopTimeReached;
    }
    return StepStatus::kDone;
}

StepResult Runner::Execute(const Command& c) {
    StepResult result = Step(c);
    ReadTrace();
    return result;
}

void Runner::ReadTrace() {
    if (!device_) {
        return;
    }
    const Device& d = *device_;
    const TraceChecks& checks = options_.trace_checks;
    std::uint64_t at = trace_read_.load();
    for (std::span<const TraceEntry> part = d.TraceFrom(at); !part.empty();
         part = d.TraceFrom(at)) {
        for (const TraceEntry& e : part) {
            if (e.kind == TraceKind::kDebug && checks.debug) {
                unchecked_.Debug(std::string(e.text.View()));
            } else if (e.kind == TraceKind::kBroadcast && checks.broadcast) {
                unchecked_.Broadcast(e.message);
            } else if (e.kind == TraceKind::kRequest && checks.requests) {
                if (const RequestRecord* r = d.RequestAt(e.request_index); r != nullptr) {
                    unchecked_.Request(DecodeCameraRequest(r->bytes).command);
                }
            }
        }
        at += part.size();
    }
    trace_read_.store(at);
}

StepResult Runner::Step(const Command& c) {
    StepResult result;
    auto status = [&](StepStatus s) {
        result.status = s;
        if (s == StepStatus::kNotSettled) {
            result.message = "the program did not settle within " +
                             std::to_string(device_->Options().settle_limit_ms) +
                             " ms of virtual time";
        }
        return result;
    };
    auto settle = [&] {
        StepStatus s = SettleNow();
        result.settled = s == StepStatus::kDone;
        return status(s);
    };

    // The switch takes effect at once, also before the device exists; it is recorded in its
    // place among the commands like any other.
    if (c.kind == CommandKind::kAutoSettle) {
        options_.settle_after_commands = c.value != 0;
        if (device_) {
            RecordInput(*device_, c);
        } else {
            pending_.push_back(c);
        }
        return result;
    }

    // An input of a together block waits for the block's end, where an actor delivers it.
    if (c.together) {
        block_.push_back(c);
        return result;
    }

    // Commands that need no program wait for the device: set-up commands shape it, and none of
    // them shows anything before the program runs.
    if (!device_ && !NeedsProgram(c.kind)) {
        if (c.kind == CommandKind::kNoDriver) {
            options_.device.capture_driver = false;
        } else if (c.kind == CommandKind::kNoTaskbar) {
            options_.device.taskbar = false;
        }
        pending_.push_back(c);
        return result;
    }
    if (device_ && (c.kind == CommandKind::kNoDriver || c.kind == CommandKind::kNoTaskbar ||
                    (c.kind == CommandKind::kAnotherInstance && device_->Booted()))) {
        result.status = StepStatus::kRejected;
        result.message = TextOf(c) + " must come before the program starts";
        return result;
    }
    if (c.kind == CommandKind::kRefuse &&
        (device_ ? !device_->HasDriver() : !options_.device.capture_driver)) {
        result.status = StepStatus::kRejected;
        result.message = "refuse needs the capture driver, and this device has none";
        return result;
    }

    Device& d = EnsureDevice();
    if (!TimeLeft()) {
        return status(StepStatus::kStopTimeReached);
    }
    if (NeedsProgram(c.kind) && !d.Booted()) {
        if (c.kind == CommandKind::kStart) {
            RecordInput(d, c);
        } else {
            d.Input("start");
        }
        d.Boot(options_.program);
        StepStatus booted = SettleNow();
        if (booted != StepStatus::kDone || c.kind == CommandKind::kStart) {
            result.settled = booted == StepStatus::kDone;
            return status(booted);
        }
        if (!TimeLeft()) {
            return status(StepStatus::kStopTimeReached);
        }
    }
    if (c.kind == CommandKind::kStart) {
        // The parser lets only one start through; a second one typed by hand has nothing to do.
        RecordInput(d, c);
        d.Note("the program has already started");
        return result;
    }

    // The end of a block is recorded once its inputs are all delivered: the trace shows them
    // between together and end, wherever each landed among the program's effects.
    if (c.kind == CommandKind::kEnd) {
        const StepStatus delivered = DeliverBlock();
        if (delivered != StepStatus::kDone) {
            if (delivered == StepStatus::kNotSettled) {
                result.message = "the inputs of the together block were not all delivered within " +
                                 std::to_string(d.Options().settle_limit_ms) +
                                 " ms of virtual time";
            }
            result.status = delivered;
            return result;
        }
        RecordInput(d, c);
        return options_.settle_after_commands ? settle() : result;
    }
    RecordInput(d, c);
    if (c.kind == CommandKind::kTogether) {
        block_.clear();
        return result;
    }
    if (c.kind == CommandKind::kSnapshot) {
        std::string error = !d.HasScreenModel()          ? kNoScreenModel
                            : options_.images == nullptr ? kNoImageFiles
                                                         : "";
        if (!error.empty() ||
            !options_.images->Write(FilePath(c.text_argument), d.Screen(), &error)) {
            result.status = StepStatus::kRejected;
            result.message = "snapshot: " + error;
            snapshot_failed_ = true;
        }
        return result;
    }
    if (c.kind == CommandKind::kExpect) {
        ExpectOutcome outcome = Evaluate(c);
        d.Expect(outcome.line, outcome.expected, outcome.held, outcome.actual);
        if (!outcome.held) {
            failed_.push_back(outcome);
        }
        result.expect = std::move(outcome);
        return result;
    }
    if (c.kind == CommandKind::kWait) {
        std::uint64_t ms = c.ms;
        bool stops = false;
        if (options_.stop_at_ms && d.NowMs() + ms >= *options_.stop_at_ms) {
            ms = *options_.stop_at_ms - d.NowMs();
            stops = true;
        }
        d.Advance(ms);
        if (stops) {
            stop_time_reached_ = true;
            return status(StepStatus::kStopTimeReached);
        }
        return result;
    }
    if (c.kind == CommandKind::kSettle) {
        return settle();
    }
    Apply(c);
    if (options_.settle_after_commands && IsInput(c.kind)) {
        return settle();
    }
    return result;
}

namespace {

// Who delivers an input of a together block.
ActorKind ActorFor(CommandKind kind) {
    switch (kind) {
        case CommandKind::kPlugIn:
        case CommandKind::kPlugOut:
        case CommandKind::kImage:
        case CommandKind::kLoss:
            return ActorKind::kDriver;
        case CommandKind::kSuspend:
        case CommandKind::kPowerOff:
        case CommandKind::kResume:
        case CommandKind::kPower:
            return ActorKind::kPowerManager;
        case CommandKind::kTap:
        case CommandKind::kDoubleTap:
            return ActorKind::kFinger;
        default:
            return ActorKind::kOtherProgram;
    }
}

}  // namespace

StepStatus Runner::DeliverBlock() {
    Device& d = *device_;
    // Each actor records its input when it delivers it, so the trace shows where it landed.
    for (const Command& input : block_) {
        d.StartActor(ActorFor(input.kind), [this, &d, input] {
            RecordInput(d, input);
            Apply(input);
        });
    }
    block_.clear();
    const std::uint64_t limit = d.NowMs() + d.Options().settle_limit_ms;
    const bool stops = options_.stop_at_ms && *options_.stop_at_ms <= limit;
    if (!d.WaitForActors(stops ? *options_.stop_at_ms : limit)) {
        if (stops) {
            stop_time_reached_ = true;
            return StepStatus::kStopTimeReached;
        }
        d.Note("the inputs of the together block were not all delivered within the limit");
        not_settled_ = true;
        return StepStatus::kNotSettled;
    }
    return StepStatus::kDone;
}

void Runner::Apply(const Command& c) {
    Device& d = *device_;
    switch (c.kind) {
        case CommandKind::kNoDriver:
        case CommandKind::kNoTaskbar:
            // Already part of the device's options when it was created.
            break;
        case CommandKind::kAnotherInstance:
            d.HoldMutex(kInstanceMutexName);
            break;
        case CommandKind::kFail:
            d.FailAfter(c.op, c.skip, c.count, c.error);
            break;
        case CommandKind::kRefuse:
            d.Driver().Refuse(c.camera_command, c.count);
            break;
        case CommandKind::kPlugIn:
            d.Driver().PlugIn();
            break;
        case CommandKind::kPlugOut:
            d.Driver().PlugOut();
            break;
        case CommandKind::kImage:
            d.Driver().PictureLocked();
            break;
        case CommandKind::kLoss:
            d.Driver().PictureLost();
            break;
        case CommandKind::kSuspend:
            d.Suspend();
            break;
        case CommandKind::kPowerOff:
            d.PowerOff();
            break;
        case CommandKind::kResume:
            d.Resume();
            break;
        case CommandKind::kPower: {
            // One buffer serves every raw record of the run: it grows to the longest once. An
            // actor's record is its own, as actors of one block may deliver records together.
            std::vector<std::uint8_t> own;
            std::vector<std::uint8_t>& record = c.together ? own : power_record_;
            std::uint8_t header[16];
            const std::size_t size = Device::WritePowerRecord(c.message, c.flags, u"", header);
            const std::size_t length = c.length ? *c.length : size;
            record.assign(length, 0);
            if (length > 0) {
                std::memcpy(record.data(), header, std::min(size, length));
            }
            d.DeliverPowerRecord(record);
            break;
        }
        case CommandKind::kTap:
        case CommandKind::kDoubleTap: {
            const int x = c.x.value_or(d.Options().screen_width / 2);
            const int y = c.y.value_or(d.Options().screen_height / 2);
            if (c.kind == CommandKind::kTap) {
                d.Tap(x, y);
            } else {
                d.DoubleTap(x, y);
            }
            break;
        }
        case CommandKind::kSend:
        case CommandKind::kPost: {
            const os::Window window = d.MainWindow();
            if (window == nullptr) {
                d.Note("the program has no window to receive the message");
                break;
            }
            const auto wparam = static_cast<os::WParam>(c.wparam);
            const auto lparam = static_cast<os::LParam>(c.lparam);
            if (c.kind == CommandKind::kSend) {
                d.Send(window, c.message, wparam, lparam);
            } else if (!d.Post(window, c.message, wparam, lparam)) {
                d.Note("the post did not reach the program's window");
            }
            break;
        }
        case CommandKind::kBroadcast:
            d.Broadcast(c.message, static_cast<os::WParam>(c.wparam),
                        static_cast<os::LParam>(c.lparam));
            break;
        case CommandKind::kStart:
        case CommandKind::kWait:
        case CommandKind::kSettle:
        case CommandKind::kAutoSettle:
        case CommandKind::kTogether:
        case CommandKind::kEnd:
        case CommandKind::kExpect:
        case CommandKind::kSnapshot:
            break;
    }
}

ExpectOutcome Runner::Evaluate(const Command& c) {
    Device& d = *device_;
    Verdict verdict;
    if (IsScreenCheck(c.check)) {
        verdict = JudgeScreen(c, d, FilePath(c.text_argument), options_.images);
    } else {
        ReadTrace();
        verdict = Judge(c, d.Observe(), unchecked_);
    }
    return ExpectOutcome{c.line, verdict.held, ExpectedText(c), std::move(verdict.actual)};
}

void Runner::Finish() {
    if (!options_.stop_at_ms || stop_time_reached_ || not_settled_) {
        return;
    }
    Device& d = EnsureDevice();
    if (d.NowMs() < *options_.stop_at_ms) {
        d.Advance(*options_.stop_at_ms - d.NowMs());
    }
    stop_time_reached_ = true;
}

int Runner::ExitStatus() const {
    // A snapshot that did not reach its file is lost output, as a trace that did not is.
    if (snapshot_failed_) {
        return kOutputErrorStatus;
    }
    if (!failed_.empty() || not_settled_) {
        return 1;
    }
    if (device_) {
        if (std::optional<int> code = device_->ExitCode()) {
            return *code;
        }
    }
    return 0;
}

namespace {

// Requests for each input: the busiest leave at most 5, a soak averages under 1. The room is
// reserved, not touched, so only what a run uses is in memory.
constexpr std::size_t kRequestsPerInput = 8;
constexpr std::size_t kTraceSlack = 4096;
constexpr std::size_t kRequestSlack = 256;

}  // namespace

void SizeForInputs(std::size_t inputs, DeviceOptions* device) {
    device->trace_capacity =
        std::max(device->trace_capacity, inputs * kTraceEntriesPerInput + kTraceSlack);
    device->request_capacity =
        std::max(device->request_capacity, inputs * kRequestsPerInput + kRequestSlack);
}

bool NeedsScreenTool(const std::vector<Command>& commands) {
    for (const Command& c : commands) {
        if (c.kind == CommandKind::kSnapshot ||
            (c.kind == CommandKind::kExpect &&
             (c.check == Check::kScreenMatches || c.check == Check::kScreenAt))) {
            return true;
        }
    }
    return false;
}

TraceChecks TraceChecksOf(const std::vector<Command>& commands) {
    TraceChecks checks{false, false, false};
    for (const Command& c : commands) {
        if (c.kind == CommandKind::kExpect) {
            checks.debug = checks.debug || c.check == Check::kDebug;
            checks.broadcast = checks.broadcast || c.check == Check::kBroadcast;
            checks.requests = checks.requests || c.check == Check::kRequests;
        }
    }
    return checks;
}

void RunCommands(Runner& runner, const std::vector<Command>& commands,
                 const std::function<bool(const Command&, const StepResult&)>& on_step) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const Command& c = commands[i];
        StepResult result = runner.Execute(c);
        if (result.status == StepStatus::kStopTimeReached) {
            // A reader of the trace must not take a cut run for a finished one.
            runner.EnsureDevice().Note(
                "the stop time has come: the run is cut at line " + std::to_string(c.line) +
                ", command " + std::to_string(i + 1) + " of " + std::to_string(commands.size()));
        }
        const bool go_on = !on_step || on_step(c, result);
        if (!go_on || result.status != StepStatus::kDone) {
            break;
        }
    }
    runner.Finish();
}

}  // namespace sim::tool
