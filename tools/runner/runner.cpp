#include "tools/runner/runner.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/devices/capture_driver.h"
#include "platform/sim/trace.h"
#include "protocol/names.h"
#include "tools/screen/png_file.h"
#include "tools/sim/exit_status.h"

namespace sim::tool {
namespace {

// The named mutex whose existence marks a running copy of the program.
constexpr const wchar_t* kInstanceMutexName = L"ZeltavoInstance";

// What a screen check or a snapshot finds on a device created without its screen model.
constexpr const char* kNoScreenModel = "the device runs without its screen model";

// Lists in an expect's "found" part stop after this many items; the count says the rest.
constexpr std::size_t kMaxListedItems = 12;

// Keeps one more item for a check still to come, giving up (and counting) the oldest past `most`.
template <typename Item, typename Value>
void KeepUnchecked(std::deque<Item>* items, Value&& value, std::size_t most,
                   std::uint64_t* given_up) {
    items->emplace_back(std::forward<Value>(value));
    if (items->size() > most) {
        items->pop_front();
        ++*given_up;
    }
}

std::string GivenUp(std::uint64_t count, std::size_t most) {
    return count == 0 ? std::string()
                      : " (and " + std::to_string(count) + " older ones given up: at most " +
                            std::to_string(most) + " are kept between two checks)";
}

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

std::string ExpectedPart(const Command& c) {
    std::string text = TextOf(c);
    constexpr std::string_view kPrefix = "expect ";
    return text.rfind(kPrefix, 0) == 0 ? text.substr(kPrefix.size()) : text;
}

// The items, each by its label, up to kMaxListedItems of them; the count says the rest. Only the
// listed ones are labelled, as a check that failed late in a long run may have many.
template <typename Items, typename Label>
std::string JoinListed(const Items& items, Label label, std::string_view separator) {
    std::string text;
    std::size_t listed = 0;
    for (auto it = items.begin(); it != items.end() && listed < kMaxListedItems; ++it, ++listed) {
        text += (listed == 0 ? "" : std::string(separator)) + label(*it);
    }
    if (items.size() > kMaxListedItems) {
        text += std::string(separator) + "and " + std::to_string(items.size() - kMaxListedItems) +
                " more";
    }
    return text;
}

// A check that looks for one item since the last match of its kind: when `wanted` is among the
// unchecked items, it and all before it are consumed.
template <typename Item, typename Wanted>
bool ConsumeThrough(std::deque<Item>* unchecked, const Wanted& wanted) {
    const auto match = std::find(unchecked->begin(), unchecked->end(), wanted);
    if (match == unchecked->end()) {
        return false;
    }
    unchecked->erase(unchecked->begin(), match + 1);
    return true;
}

std::string ColourLabel(std::uint32_t colour) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%06X", colour & 0xFFFFFF);
    return text;
}

// How the screen differs from a reference image, or nothing when every pixel is the same.
std::string ScreenDifference(const ScreenImage& screen, const ScreenImage& reference) {
    if (screen.width != reference.width || screen.height != reference.height) {
        return "the screen is " + std::to_string(screen.width) + "x" +
               std::to_string(screen.height) + ", the reference " +
               std::to_string(reference.width) + "x" + std::to_string(reference.height);
    }
    std::size_t differing = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < screen.pixels.size(); ++i) {
        if (screen.pixels[i] != reference.pixels[i]) {
            first = differing == 0 ? i : first;
            ++differing;
        }
    }
    if (differing == 0) {
        return "";
    }
    const int x = static_cast<int>(first % static_cast<std::size_t>(screen.width));
    const int y = static_cast<int>(first / static_cast<std::size_t>(screen.width));
    return std::to_string(differing) + " pixels differ, the first at " + std::to_string(x) + " " +
           std::to_string(y) + ": " + ColourLabel(screen.pixels[first]) + " (the " +
           ScreenLayerName(screen.LayerAt(x, y)) + ") where the reference has " +
           ColourLabel(reference.pixels[first]);
}

// The reference's path with `suffix` in place of its ".png" (or after it when it has none).
std::string BesideReference(const std::string& reference, const char* suffix) {
    const std::size_t dot =
        reference.size() >= 4 && reference.compare(reference.size() - 4, 4, ".png") == 0
            ? reference.size() - 4
            : reference.size();
    return reference.substr(0, dot) + suffix;
}

// A screen that does not match its reference is written beside it, with an image of where the
// two differ (the differing pixels red, the rest the reference dimmed), so that a person can
// see what the check saw; returns the words that say where, or why they could not be written.
std::string WriteMismatchImages(const std::string& reference_path, const ScreenImage& screen,
                                const ScreenImage& reference) {
    const std::string seen_path = BesideReference(reference_path, ".seen.png");
    std::string error;
    if (!WritePng(seen_path, screen, &error)) {
        return "; the screen could not be written beside the reference: " + error;
    }
    if (screen.width != reference.width || screen.height != reference.height) {
        return "; the screen is in " + seen_path;
    }
    ScreenImage difference;
    difference.Reset(screen.width, screen.height, 0, ScreenLayer::kDesktop);
    for (std::size_t i = 0; i < screen.pixels.size(); ++i) {
        const std::uint32_t r = reference.pixels[i];
        const std::uint32_t dimmed =
            ((r >> 18) & 0x3F) << 16 | ((r >> 10) & 0x3F) << 8 | ((r >> 2) & 0x3F);
        difference.pixels[i] = screen.pixels[i] != r ? 0xFF0000 : dimmed;
    }
    const std::string difference_path = BesideReference(reference_path, ".diff.png");
    if (!WritePng(difference_path, difference, &error)) {
        return "; the screen is in " + seen_path +
               ", the difference could not be written: " + error;
    }
    return "; the screen is in " + seen_path + ", the difference in " + difference_path;
}

}  // namespace

Runner::Runner(const RunnerOptions& options) : options_(options) {}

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
                KeepUnchecked(&unchecked_debug_, e.text.View(), options_.max_unchecked,
                              &given_up_debug_);
            } else if (e.kind == TraceKind::kBroadcast && checks.broadcast) {
                KeepUnchecked(&unchecked_broadcasts_, e.message, options_.max_unchecked,
                              &given_up_broadcasts_);
            } else if (e.kind == TraceKind::kRequest && checks.requests) {
                if (const RequestRecord* r = d.RequestAt(e.request_index); r != nullptr) {
                    KeepUnchecked(&unchecked_requests_, DecodeCameraRequest(r->bytes).command,
                                  options_.max_unchecked, &given_up_requests_);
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
        std::string error = d.HasScreenModel() ? "" : kNoScreenModel;
        if (!error.empty() || !WritePng(FilePath(c.text_argument), d.Screen(), &error)) {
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
    ExpectOutcome o;
    o.line = c.line;
    o.expected = ExpectedPart(c);
    auto verdict = [&](bool held, std::string actual) {
        o.held = held;
        o.actual = held ? std::string() : std::move(actual);
        return o;
    };
    const WindowView window = d.MainWindowView();
    const std::string window_state =
        !window.exists ? "the program has no window"
                       : std::string(window.visible ? "shown" : "hidden") +
                             (window.topmost ? ", topmost" : ", not topmost") +
                             (window.foreground ? ", foreground" : ", not foreground");
    const bool showing = d.HasDriver() && d.Driver().Path() == CapturePath::kShowing;
    const std::string picture_state =
        !d.HasDriver() ? "no capture driver"
        : showing      ? "on, rotation " + std::to_string(d.Driver().Showing().rotation)
                       : std::string("off, the driver is ") + CapturePathName(d.Driver().Path());
    const std::string taskbar_state = !d.HasTaskbar()      ? "the device has no taskbar"
                                      : d.TaskbarVisible() ? "shown"
                                                           : "hidden";

    switch (c.check) {
        case Check::kWindowShown:
            return verdict(window.exists && window.visible, window_state);
        case Check::kWindowHidden:
            return verdict(window.exists && !window.visible, window_state);
        case Check::kWindowTopmost:
            return verdict(window.exists && window.topmost, window_state);
        case Check::kWindowForeground: {
            std::string foreground = d.ForegroundClass();
            return verdict(
                window.exists && window.foreground,
                "the foreground window is " +
                    (foreground.empty() ? std::string("none") : "of class " + foreground));
        }
        case Check::kTaskbarShown:
            return verdict(d.HasTaskbar() && d.TaskbarVisible(), taskbar_state);
        case Check::kTaskbarHidden:
            return verdict(d.HasTaskbar() && !d.TaskbarVisible(), taskbar_state);
        case Check::kWindowGone:
            return verdict(!window.exists, window_state);
        case Check::kTaskbarForeground: {
            const std::string foreground = d.ForegroundClass();
            return verdict(
                d.HasTaskbar() && foreground == "HHTaskBar",
                "the foreground window is " +
                    (foreground.empty() ? std::string("none") : "of class " + foreground));
        }
        case Check::kPictureOn:
            return verdict(showing, picture_state);
        case Check::kPictureOff:
            return verdict(!showing, picture_state);
        case Check::kRotation:
            return verdict(showing && d.Driver().Showing().rotation == c.value,
                           showing ? "rotation " + std::to_string(d.Driver().Showing().rotation)
                                   : "no picture is shown (" + picture_state + ")");
        case Check::kRequests: {
            ReadTrace();
            const bool held =
                given_up_requests_ == 0 && std::ranges::equal(unchecked_requests_, c.requests);
            const std::string found = unchecked_requests_.empty()
                                          ? "no request since the last check"
                                          : "requests " +
                                                JoinListed(unchecked_requests_, CommandLabel, " ") +
                                                GivenUp(given_up_requests_, options_.max_unchecked);
            unchecked_requests_.clear();
            given_up_requests_ = 0;
            return verdict(held, found);
        }
        case Check::kDebug: {
            ReadTrace();
            if (ConsumeThrough(&unchecked_debug_, c.text_argument)) {
                given_up_debug_ = 0;
                return verdict(true, "");
            }
            auto quoted = [](const std::string& text) { return "\"" + EscapeText(text) + "\""; };
            return verdict(false, unchecked_debug_.empty()
                                      ? "no debug line since the last check"
                                      : "debug lines since the last check: " +
                                            JoinListed(unchecked_debug_, quoted, ", ") +
                                            GivenUp(given_up_debug_, options_.max_unchecked));
        }
        case Check::kBroadcast: {
            ReadTrace();
            if (ConsumeThrough(&unchecked_broadcasts_, c.message)) {
                given_up_broadcasts_ = 0;
                return verdict(true, "");
            }
            return verdict(false,
                           unchecked_broadcasts_.empty()
                               ? "no broadcast since the last check"
                               : "broadcasts since the last check: " +
                                     JoinListed(unchecked_broadcasts_, MessageNameOrNumber, ", ") +
                                     GivenUp(given_up_broadcasts_, options_.max_unchecked));
        }
        case Check::kScreenAt: {
            if (!d.HasScreenModel()) {
                return verdict(false, kNoScreenModel);
            }
            const ScreenImage screen = d.Screen();
            const int x = c.x.value_or(0);
            const int y = c.y.value_or(0);
            const ScreenLayer layer = screen.LayerAt(x, y);
            const std::uint32_t colour = screen.At(x, y);
            const bool held = c.layer ? layer == *c.layer : colour == c.colour;
            return verdict(held, "the pixel at " + std::to_string(x) + " " + std::to_string(y) +
                                     " shows the " + ScreenLayerName(layer) + " in " +
                                     ColourLabel(colour));
        }
        case Check::kScreenMatches: {
            if (!d.HasScreenModel()) {
                return verdict(false, kNoScreenModel);
            }
            ScreenImage reference;
            std::string error;
            if (!ReadPng(FilePath(c.text_argument), &reference, &error)) {
                return verdict(false, error);
            }
            const ScreenImage screen = d.Screen();
            std::string difference = ScreenDifference(screen, reference);
            if (!difference.empty()) {
                difference += WriteMismatchImages(FilePath(c.text_argument), screen, reference);
            }
            return verdict(difference.empty(), difference);
        }
        case Check::kExit: {
            std::optional<int> code = d.ExitCode();
            return verdict(code && *code == c.value, !d.Booted() ? "the program never started"
                                                     : code ? "exit code " + std::to_string(*code)
                                                            : "the program is still running");
        }
    }
    return verdict(false, "an unknown check");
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
