// `zeltavo-sim --control SOCKET`: a session driven by another program through a Unix socket.
#include "tools/sim/control_session.h"

#include <algorithm>
#include <string>

#include "tools/scenario/scenario.h"
#include "tools/sim/console.h"
#include "tools/sim/control_socket.h"
#include "tools/sim/run_output.h"
#include "tools/sim/session.h"
#include "tools/sim/session_record.h"
#include "tools/trace/trace_format.h"

namespace sim::tool {
namespace {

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

}  // namespace

int RunControlled(const Options& o) {
    using Json = ControlSocket::Json;
    Output output;
    SnapshotWriter snapshots(o.snapshots_dir);
    if (const int status = OpenRunOutputs(o, output, snapshots); status != 0) {
        return status;
    }
    SessionRecord record;
    if (!OpenRecord(o, record)) {
        return kUsageErrorStatus;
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
        return kUsageErrorStatus;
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
        const std::string_view word = TrimmedLine(request.execute);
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
        // The events of the command go out before its answer.
        const auto [result, written] = ExecuteStep(runner, printer, record, *parsed.command, word);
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
    return CloseRecord(record, read_failed && status <= 1 ? kUsageErrorStatus : status);
}

}  // namespace sim::tool
