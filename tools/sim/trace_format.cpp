/*
 * Turns a device's trace into text or JSON lines, and a whole trace into counts and a closing
 * report. TraceWriter::WriteNew fetches the entries it has not yet written, pairs each request
 * entry with its record where the device has one, and hands both to FormatTextEntry or
 * FormatJsonEntry. Those two switch over the same kinds, so a new kind needs a case in each.
 * Separately, Summarize walks a trace once, in order, and FormatSummary prints its counts beside a
 * FinalState. DescribeState takes such a state from ReadFinalState itself and adds live figures
 * from the device.
 */
#include "tools/sim/trace_format.h"

#include <cinttypes>

#include "tools/sim/names.h"

namespace sim::tool {
namespace {

// Bytes 0 to 67 of a request: the header and the whole configuration.
constexpr std::size_t kRequestBytesShown = 68;

// A text cut at the capacity of its trace entry may end inside a UTF-8 sequence; the partial
// sequence is left out so that the JSON stays valid UTF-8.
template <std::size_t Capacity>
std::string_view TextOf(const FixedText<Capacity>& text) {
    std::string_view view = text.View();
    // Only a cut text can end in a partial sequence, so a whole one is returned as it stands.
    if (!text.truncated) {
        return view;
    }
    std::size_t end = view.size();
    std::size_t back = 0;
    // Steps back over the continuation bytes (10xxxxxx) at the end and counts them in `back`, so
    // that view[end - 1] is then the byte that should lead them. The bounds stop it at the start
    // of the text and after four bytes, more than any valid sequence has.
    while (back < 4 && end > 0 && (static_cast<unsigned char>(view[end - 1]) & 0xC0) == 0x80) {
        --end;
        ++back;
    }
    if (end > 0) {
        auto lead = static_cast<unsigned char>(view[end - 1]);
        // The lead byte tells how long its sequence should be. A text ending in E2 82 has back = 1
        // and length = 3; as 3 is not 1 + 1, it is cut before E2. One ending in E2 82 AC has back
        // = 2, which matches, and is kept whole. An ASCII byte gives length 1 and cuts nothing.
        std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (length > 1 && length != back + 1) {
            return view.substr(0, end - 1);
        }
    }
    return view;
}

// No leading zeros: 255 gives 0xFF and 0 gives 0x0. The longest result is the prefix and sixteen
// digits, which fits the buffer with its terminator.
std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIX64, value);
    return text;
}

// A named message reads `NAME (0x0010)`, an unnamed one just `0x0010`. The number is padded to
// four digits and grows to eight for larger values.
std::string MessageLabel(std::uint32_t message) {
    std::string_view name = MessageName(message);
    char number[16];
    std::snprintf(number, sizeof number, "0x%04X", message);
    return name.empty() ? std::string(number) : std::string(name) + " (" + number + ")";
}

// Summarize also uses this label as the key of its request counts, so each unnamed command number
// is counted under its own hexadecimal text.
std::string CommandLabel(std::uint32_t command) {
    const char* name = CameraCommandName(command);
    return name != nullptr ? std::string(name) : Hex(command);
}

// Gives, for example, `shown topmost 0,0 240x320`. Window entries and DescribeState share it, so
// that a window reads the same in the trace and in the state.
std::string WindowLabel(const WindowSnapshot& w) {
    std::string text = w.visible ? "shown" : "hidden";
    if (w.topmost) {
        text += " topmost";
    }
    text += " " + std::to_string(w.x) + "," + std::to_string(w.y) + " " + std::to_string(w.width) +
            "x" + std::to_string(w.height);
    return text;
}

std::string Quoted(std::string_view text) {
    return "\"" + EscapeText(text) + "\"";
}

// Builds one JSON object with its fields in the order they are added.
class JsonObject {
  public:
    // The object opens with t_ms, written without a comma before it. Every later field can then
    // begin with a comma, whatever comes first in its entry.
    JsonObject(std::uint64_t t_ms, std::string_view kind) {
        text_ = "{\"t_ms\":" + std::to_string(t_ms);
        String("kind", kind);
    }
    JsonObject& Number(std::string_view name, std::int64_t value) {
        return Raw(name, std::to_string(value));
    }
    JsonObject& Bool(std::string_view name, bool value) {
        return Raw(name, value ? "true" : "false");
    }
    JsonObject& String(std::string_view name, std::string_view value) {
        return Raw(name, "\"" + EscapeJson(value) + "\"");
    }
    JsonObject& Null(std::string_view name) { return Raw(name, "null"); }
    // The value goes in as it is, so the caller must pass complete JSON: a number, a literal, a
    // quoted string or an object such as ConfigJson's. Field names are not escaped either. All the
    // other adders end here, and returning the object lets calls be chained.
    JsonObject& Raw(std::string_view name, std::string_view value) {
        text_ += ",\"";
        text_ += name;
        text_ += "\":";
        text_ += value;
        return *this;
    }
    // The closing brace goes on a copy; text_ itself stays open.
    std::string Done() { return text_ + "}"; }

  private:
    std::string text_;
};

// Every value is a number, flags included, so `active` reads 1 and not true, and nothing needs
// escaping. The result is an object to be passed to JsonObject::Raw; String would turn it into
// quoted text.
std::string ConfigJson(const CameraConfigView& c) {
    std::string text = "{\"active\":" + std::to_string(c.active) + ",\"level\":[";
    for (int i = 0; i < 4; ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(c.level[i]);
    }
    text += "],\"option\":" + std::to_string(c.option) + ",\"width\":" + std::to_string(c.width) +
            ",\"height\":" + std::to_string(c.height) + ",\"mode\":" + std::to_string(c.mode) +
            ",\"rotation\":" + std::to_string(c.rotation) +
            ",\"stopMode\":" + std::to_string(c.stopMode) +
            ",\"wasRunning\":" + std::to_string(c.wasRunning) +
            ",\"stopReason\":" + std::to_string(c.stopReason) + "}";
    return text;
}

std::string BytesHex(const RequestRecord& r) {
    // A request shorter than the shown part gives only the bytes it had; a longer one stops at 68
    // bytes, which are 136 digits.
    std::size_t count = r.input_length < kRequestBytesShown ? r.input_length : kRequestBytesShown;
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        // The high half comes first, so that 0x4F reads `4f` and the digits follow the order of
        // the bytes in memory.
        text += kDigits[r.bytes[i] >> 4];
        text += kDigits[r.bytes[i] & 0xF];
    }
    return text;
}

// Leaving out the first letter lets both `Rotate` and `rotate` match. The line must also begin
// with `Do `, so that other debug lines that mention rotation do not count.
bool IsRotateLine(std::string_view text) {
    return text.rfind("Do ", 0) == 0 && text.find("otate") != std::string_view::npos;
}

// Without a blank, find gives npos and the whole text is the word.
std::string_view FirstWord(std::string_view text) {
    return text.substr(0, text.find(' '));
}

}  // namespace

// Returns the line without its newline, which WriteNew adds. `request` is read for a request entry
// only and may be null there; for the other kinds it is ignored.
std::string FormatTextEntry(const TraceEntry& e, const RequestRecord* request) {
    std::string body;
    switch (e.kind) {
        case TraceKind::kDebug:
            body = Quoted(TextOf(e.text));
            break;
        case TraceKind::kRequest:
            // Without the record there are no bytes to decode, but the entry still gets a line
            // with its index, so that the trace shows a request was made.
            if (request == nullptr) {
                body = "request " + std::to_string(e.request_index) + " (not kept)";
                break;
            } else {
                CameraRequestView v = DecodeCameraRequest(request->bytes);
                const CameraConfigView& c = v.config;
                body = CommandLabel(v.command) +
                       (request->accepted
                            ? " accepted"
                            : " refused (error " + std::to_string(request->error) + ")") +
                       ": " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                       " rotation " + std::to_string(c.rotation) + " wasRunning " +
                       std::to_string(c.wasRunning) + " stopMode " + std::to_string(c.stopMode) +
                       " stopReason " + std::to_string(c.stopReason);
                // The length is shown only when it differs from the usual size, so that an odd
                // request stands out.
                if (request->input_length != kCameraRequestBytes) {
                    body += " input_length " + std::to_string(request->input_length);
                }
            }
            break;
        case TraceKind::kWindow:
            body = WindowLabel(e.window);
            break;
        case TraceKind::kForeground:
            // An empty text means that no window is in the foreground. The JSON form writes null
            // for the same case.
            body = e.text.size == 0 ? std::string("(none)") : std::string(TextOf(e.text));
            break;
        case TraceKind::kTaskbar:
            body = e.flag ? "shown" : "hidden";
            break;
        case TraceKind::kBroadcast:
            body = MessageLabel(e.message);
            break;
        case TraceKind::kMessage:
            body = MessageLabel(e.message) + " " + std::string(TextOf(e.text));
            break;
        case TraceKind::kMessageBox:
            // The flag tells a missing caption from an empty one: the first prints `no caption`,
            // the second `caption ""`.
            body = Quoted(TextOf(e.text)) +
                   (e.flag ? " caption " + Quoted(TextOf(e.caption)) : " no caption");
            break;
        case TraceKind::kDrawText:
            body = Quoted(TextOf(e.text)) + " flags " + Hex(static_cast<std::uint64_t>(e.number));
            break;
        case TraceKind::kInvalidate:
            body = e.flag ? "erase" : "no erase";
            break;
        case TraceKind::kPaint:
            body = e.flag ? "background erased" : "background kept";
            break;
        case TraceKind::kInput:
            body = std::string(TextOf(e.text));
            break;
        case TraceKind::kExpect:
            body = "line " + std::to_string(e.number) + (e.flag ? " ok: " : " FAILED: ") +
                   std::string(TextOf(e.text));
            // The caption holds what was found and is used for a failed expect only, here and in
            // the JSON form.
            if (!e.flag) {
                body += "; found " + std::string(TextOf(e.caption));
            }
            break;
        case TraceKind::kEvent:
            body = std::string(TextOf(e.text));
            if (e.caption.size > 0) {
                body += " (" + std::string(TextOf(e.caption)) + ")";
            }
            break;
        case TraceKind::kPower:
            body = std::to_string(e.number) + " bytes, message " + Hex(e.message) + ": " +
                   std::string(TextOf(e.text));
            break;
        case TraceKind::kQueue:
            body = "size " + std::to_string(e.queue.size) + " flags " + Hex(e.queue.flags) +
                   " max " + std::to_string(e.queue.max_messages) + " x " +
                   std::to_string(e.queue.max_message_bytes) + " bytes" +
                   (e.queue.read_access ? " read" : " write");
            break;
        // The word `priority` already introduces the number, so a change reads `NAME priority 5`,
        // while another event reads `NAME EVENT, priority 5`.
        case TraceKind::kThread:
            // A thread's start and end carry its priority at that moment; a change carries the new
            // one.
            body = std::string(TextOf(e.caption)) + " " + std::string(TextOf(e.text)) +
                   (e.text == "priority" ? " " : ", priority ") + std::to_string(e.number);
            break;
        case TraceKind::kFault:
            body = std::string(TextOf(e.text)) + " fails with error " + std::to_string(e.number);
            break;
        case TraceKind::kExit:
            body = "code " + std::to_string(e.number);
            break;
        case TraceKind::kNote:
            body = std::string(TextOf(e.text));
            break;
    }
    // Times are padded to eight places and kinds to eleven, so that the bodies line up. A longer
    // time pushes its line to the right and is not cut: twenty digits with an eleven-letter kind
    // take 34 characters, and the buffer holds 39.
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "%8" PRIu64 "  %-11s ", e.t_ms, TraceKindName(e.kind));
    return prefix + body;
}

namespace {

// A message's number, and its name when it has one.
void MessageFields(JsonObject& json, std::uint32_t message) {
    json.Number("message", message);
    std::string_view name = MessageName(message);
    if (!name.empty()) {
        json.String("name", name);
    }
}

}  // namespace

// One object for the entry, without a newline, so that the output holds one object per line. As in
// the text form, `request` matters for a request entry alone.
std::string FormatJsonEntry(const TraceEntry& e, const RequestRecord* request) {
    JsonObject json(e.t_ms, TraceKindName(e.kind));
    switch (e.kind) {
        case TraceKind::kDebug:
            json.String("text", TextOf(e.text));
            break;
        case TraceKind::kRequest:
            // The index stands in for the record. A reader can tell this case by the `request`
            // field, which a decoded request does not have.
            if (request == nullptr) {
                json.Number("request", e.request_index);
                break;
            } else {
                CameraRequestView v = DecodeCameraRequest(request->bytes);
                const char* name = CameraCommandName(v.command);
                // `command` is a string when the number has a name and a bare number when it has
                // none, so a reader must take both.
                if (name != nullptr) {
                    json.String("command", name);
                } else {
                    json.Number("command", v.command);
                }
                // `input_length` is the request's full length, while `bytes` stops at
                // kRequestBytesShown; the two need not agree for a long request.
                json.Bool("accepted", request->accepted)
                    .Number("input_length", request->input_length)
                    .Raw("config", ConfigJson(v.config))
                    .String("bytes", BytesHex(*request));
            }
            break;
        case TraceKind::kWindow:
            json.Bool("visible", e.window.visible)
                .Bool("topmost", e.window.topmost)
                .Number("x", e.window.x)
                .Number("y", e.window.y)
                .Number("width", e.window.width)
                .Number("height", e.window.height);
            break;
        case TraceKind::kForeground:
            if (e.text.size == 0) {
                json.Null("window");
            } else {
                json.String("window", TextOf(e.text));
            }
            break;
        case TraceKind::kTaskbar:
            json.Bool("visible", e.flag);
            break;
        case TraceKind::kBroadcast:
            MessageFields(json, e.message);
            break;
        case TraceKind::kMessage:
            MessageFields(json, e.message);
            json.String("text", TextOf(e.text));
            break;
        case TraceKind::kMessageBox:
            json.String("text", TextOf(e.text));
            // Null keeps a missing caption apart from an empty string, as the flag does in the
            // text form.
            if (e.flag) {
                json.String("caption", TextOf(e.caption));
            } else {
                json.Null("caption");
            }
            break;
        case TraceKind::kDrawText:
            json.String("text", TextOf(e.text)).Number("flags", e.number);
            break;
        // Both kinds carry only the erase flag, so one case serves them; `kind` tells them apart.
        case TraceKind::kInvalidate:
        case TraceKind::kPaint:
            json.Bool("erase", e.flag);
            break;
        case TraceKind::kInput:
            json.String("command", TextOf(e.text));
            break;
        case TraceKind::kExpect:
            json.Number("line", e.number).Bool("ok", e.flag);
            // A passed expect has just its line and `ok`. The expected and actual texts are added
            // on failure, whereas the text form prints the expectation either way.
            if (!e.flag) {
                json.String("expected", TextOf(e.text)).String("actual", TextOf(e.caption));
            }
            break;
        case TraceKind::kEvent:
            // The note is written even when empty, while the text form drops its brackets then.
            json.String("name", TextOf(e.text)).String("note", TextOf(e.caption));
            break;
        // `delivered` appears in this form only; the text line does not show it.
        case TraceKind::kPower:
            json.Number("length", e.number)
                .Number("message", e.message)
                .Bool("delivered", e.flag)
                .String("text", TextOf(e.text));
            break;
        case TraceKind::kQueue:
            json.Number("size", e.queue.size)
                .Number("flags", e.queue.flags)
                .Number("max_messages", e.queue.max_messages)
                .Number("max_message_bytes", e.queue.max_message_bytes)
                .Bool("read_access", e.queue.read_access);
            break;
        case TraceKind::kThread:
            json.String("thread", TextOf(e.caption))
                .String("event", TextOf(e.text))
                .Number("priority", e.number);
            break;
        case TraceKind::kFault:
            json.String("operation", TextOf(e.text)).Number("error", e.number);
            break;
        case TraceKind::kExit:
            json.Number("code", e.number);
            break;
        case TraceKind::kNote:
            json.String("text", TextOf(e.text));
            break;
    }
    return json.Done();
}

// Each call writes what was added since the one before, so it can be called again and again while
// the device runs. written_ counts entries, not bytes or lines of text, and is the position
// TraceSince starts from.
void TraceWriter::WriteNew(const Device& device) {
    std::vector<TraceEntry> entries = device.TraceSince(written_);
    for (const TraceEntry& e : entries) {
        std::optional<RequestRecord> request;
        // The index is checked against the count before the record is fetched. An entry beyond it
        // is still written, with a null request, which both formatters accept.
        if (e.kind == TraceKind::kRequest && e.request_index < device.RequestCount()) {
            request = device.Request(e.request_index);
        }
        // Points into the optional of this turn of the loop, so it must not be kept beyond it.
        const RequestRecord* r = request ? &*request : nullptr;
        std::string line =
            format_ == TraceFormat::kText ? FormatTextEntry(e, r) : FormatJsonEntry(e, r);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), out_);
    }
    // Moves on by the size of the batch fetched above and not by a fresh count from the device, so
    // that entries added during the writing are picked up by the next call.
    written_ += entries.size();
    // One flush for the whole batch, so that a reader of the stream sees the new lines before the
    // next call.
    std::fflush(out_);
}

FinalState ReadFinalState(Device& device) {
    FinalState s;
    s.booted = device.Booted();
    s.exit_code = device.ExitCode();
    s.window = device.MainWindowView();
    s.has_taskbar = device.HasTaskbar();
    s.taskbar_visible = device.TaskbarVisible();
    s.has_driver = device.HasDriver();
    // The driver is asked only when there is one. Otherwise path and rotation keep their initial
    // values, so has_driver must be checked before they are used, as FormatSummary and
    // DescribeState do.
    if (s.has_driver) {
        s.path = device.Driver().Path();
        s.rotation = device.Driver().Showing().rotation;
    }
    return s;
}

// The entries must be in the order they happened, since a debug line is judged by the input before
// it. `request` is called for every request entry, with no check of the index, so it must be able
// to answer for each one in the trace.
RunSummary Summarize(const std::vector<TraceEntry>& trace,
                     const std::function<RequestRecord(std::uint32_t)>& request,
                     const FinalState& state) {
    RunSummary s;
    s.state = state;
    bool after_tap = false;
    for (const TraceEntry& e : trace) {
        switch (e.kind) {
            case TraceKind::kRequest: {
                RequestRecord r = request(e.request_index);
                // The label is the key: a command's name, or its number in hexadecimal. Refused
                // requests are counted here too, so requests_refused is a part of the total and
                // not an addition to it.
                ++s.requests_by_command[CommandLabel(DecodeCameraRequest(r.bytes).command)];
                if (!r.accepted) {
                    ++s.requests_refused;
                }
                break;
            }
            case TraceKind::kBroadcast: {
                std::string_view name = MessageName(e.message);
                ++s.broadcasts[name.empty() ? Hex(e.message) : std::string(name)];
                break;
            }
            case TraceKind::kInput: {
                std::string_view word = FirstWord(e.text.View());
                // Each input sets this afresh, so a tap's hold lasts until the next input of any
                // kind. After `tap`, `wait`-like inputs recorded in the trace would end it, and a
                // rotate line after them is not credited to the tap.
                after_tap = word == "tap" || word == "double-tap";
                // A double tap is two taps, and each can bring a rotate line of its own: `tap` and
                // then `double-tap` make 3.
                s.taps += word == "tap" ? 1 : word == "double-tap" ? 2 : 0;
                break;
            }
            case TraceKind::kDebug:
                // The program's own debug line is the sign that it acted on a tap. The flag is not
                // cleared here, so that both taps of a double tap can be counted.
                if (after_tap && IsRotateLine(e.text.View())) {
                    ++s.taps_accepted;
                }
                break;
            default:
                break;
        }
    }
    return s;
}

std::string FormatSummary(const RunSummary& s) {
    // Requests in the order the driver's command cycle runs, then any other number.
    static const char* const kOrder[] = {"STOP", "INIT", "CONFIG", "START"};
    std::uint32_t total = 0;
    std::string by_command;
    // These four are listed even when their count is 0, so that the line has the same shape for
    // every run.
    for (const char* name : kOrder) {
        auto it = s.requests_by_command.find(name);
        std::uint32_t n = it == s.requests_by_command.end() ? 0 : it->second;
        total += n;
        by_command += std::string(by_command.empty() ? "" : ", ") + name + " " + std::to_string(n);
    }
    for (const auto& [name, n] : s.requests_by_command) {
        // A number that has a command name is skipped, as the loop above covers the named ones.
        // What remains are the hexadecimal labels; by_command is not empty by now, so each can
        // start with a comma.
        if (CameraCommandFromName(name)) {
            continue;
        }
        total += n;
        by_command += ", " + name + " " + std::to_string(n);
    }
    std::string text = "summary\n";
    text += "  requests:   " + std::to_string(total) + " (" + by_command + "), " +
            std::to_string(s.requests_refused) + " refused\n";
    std::string broadcasts;
    for (const auto& [name, n] : s.broadcasts) {
        broadcasts += std::string(broadcasts.empty() ? "" : ", ") + name + " " + std::to_string(n);
    }
    text += "  broadcasts: " + (broadcasts.empty() ? std::string("none") : broadcasts) + "\n";
    // With 5 taps and 3 rotate lines, 2 were ignored. More rotate lines than taps would wrap the
    // unsigned difference, so that case gives 0.
    std::uint32_t ignored = s.taps > s.taps_accepted ? s.taps - s.taps_accepted : 0;
    text += "  taps:       " + std::to_string(s.taps_accepted) + " accepted, " +
            std::to_string(ignored) + " ignored\n";
    const FinalState& f = s.state;
    // Existence is tested first, as visible and topmost mean something only for a window that
    // exists. A hidden window is not marked topmost, even when it is.
    std::string window = !f.window.exists ? "none"
                         : f.window.visible
                             ? std::string("shown") + (f.window.topmost ? " topmost" : "")
                             : "hidden";
    if (f.window.exists && f.window.foreground) {
        window += " foreground";
    }
    text += "  window:     " + window + "\n";
    text += "  taskbar:    " +
            std::string(!f.has_taskbar      ? "none"
                        : f.taskbar_visible ? "shown"
                                            : "hidden") +
            "\n";
    // A rotation is given only while the picture shows; otherwise the driver's state is named, to
    // tell how far it got.
    std::string picture = !f.has_driver ? "no capture driver"
                          : f.path == CapturePath::kShowing
                              ? "on, rotation " + std::to_string(f.rotation)
                              : std::string("off (driver ") + CapturePathName(f.path) + ")";
    text += "  picture:    " + picture + "\n";
    // A program that never started has no exit code either, so booted is tested first, to keep it
    // from being reported as still running.
    std::string exit = !f.booted     ? "the program never started"
                       : f.exit_code ? std::to_string(*f.exit_code)
                                     : "none, the program is still running";
    text += "  exit code:  " + exit + "\n";
    return text;
}

// Takes a fresh reading through separate calls to the device and returns several lines, each ended
// by a newline. Nothing is counted from the trace here, unlike in FormatSummary.
std::string DescribeState(Device& device) {
    const FinalState f = ReadFinalState(device);
    std::string text = "time " + std::to_string(device.NowMs()) + " ms, tick count " +
                       std::to_string(device.TickCount()) + "\n";
    text += "program: " +
            std::string(!f.booted     ? "not started"
                        : f.exit_code ? "ended, exit code " + std::to_string(*f.exit_code)
                                      : "running") +
            "\n";
    const WindowView& w = f.window;
    // The view is copied into a snapshot so that WindowLabel can serve both; the values must
    // follow the order of the snapshot's fields.
    text +=
        "window: " +
        (w.exists ? WindowLabel(WindowSnapshot{w.visible, w.topmost, w.x, w.y, w.width, w.height}) +
                        (w.foreground ? " foreground" : "")
                  : std::string("none")) +
        "\n";
    const std::string foreground = device.ForegroundClass();
    text += "foreground: " + (foreground.empty() ? std::string("(none)") : foreground) + "\n";
    text += "taskbar: " +
            std::string(!f.has_taskbar      ? "none"
                        : f.taskbar_visible ? "shown"
                                            : "hidden") +
            "\n";
    // The camera is asked about only inside this branch, since Driver() is used just when the
    // device has one.
    if (f.has_driver) {
        text += std::string("driver: ") + CapturePathName(f.path) +
                (device.Driver().CameraConnected() ? ", camera connected" : ", no camera") +
                (f.path == CapturePath::kShowing ? ", rotation " + std::to_string(f.rotation)
                                                 : std::string()) +
                ", " + std::to_string(device.RequestCount()) + " requests\n";
    } else {
        text += "driver: none\n";
    }
    text += "handles:";
    // Goes through the kinds by number, which relies on ObjectKind running from 0 to
    // kObjectKindCount - 1 without gaps. Kinds with no open handle are listed too, with 0.
    for (std::size_t i = 0; i < kObjectKindCount; ++i) {
        const auto kind = static_cast<ObjectKind>(i);
        text += std::string(i == 0 ? " " : ", ") + ObjectKindName(kind) + " " +
                std::to_string(device.OpenHandles(kind));
    }
    text += "\nthreads running: " + std::to_string(device.LiveThreads()) +
            ", faults injected: " + std::to_string(device.FaultsInjected()) + "\n";
    return text;
}

}  // namespace sim::tool
