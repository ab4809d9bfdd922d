#include "tools/win32/trace_log.h"

#include "tools/sim/names.h"
#include "tools/win32/json_line.h"
#include "tools/win32/win32_api.h"

namespace win32::runner {
namespace {

struct Trace {
    Trace() { ::InitializeCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    ULONGLONG start = 0;
    std::vector<TraceEntry> entries;
};

Trace& TheTrace() {
    static Trace trace;
    return trace;
}

}  // namespace

void StartTrace() {
    Trace& trace = TheTrace();
    Locked locked(trace.lock);
    trace.start = ::GetTickCount64();
}

void AddEntry(const std::string& kind, const std::string& fields, const std::string& text,
              std::uint32_t message) {
    Trace& trace = TheTrace();
    Locked locked(trace.lock);
    const std::string head = JsonLine(::GetTickCount64() - trace.start, kind).Done();
    // The head ends with its closing brace; the fields go before it.
    std::string line = head.substr(0, head.size() - 1) + fields + "}";
    trace.entries.push_back(TraceEntry{kind, std::move(line), text, message});
}

void TraceInput(const std::string& command) {
    AddEntry("input", ",\"command\":" + JsonLine::Quote(command));
}

void TraceDebug(const std::string& text) {
    AddEntry("debug", ",\"text\":" + JsonLine::Quote(text), text);
}

void TraceBroadcast(std::uint32_t message) {
    std::string fields = ",\"message\":" + std::to_string(message);
    const std::string_view name = sim::tool::MessageName(message);
    if (!name.empty()) {
        fields += ",\"name\":" + JsonLine::Quote(name);
    }
    AddEntry("broadcast", fields, {}, message);
}

void TraceMessageBox(const std::string& text, const std::optional<std::string>& caption) {
    AddEntry("message_box",
             ",\"text\":" + JsonLine::Quote(text) +
                 ",\"caption\":" + (caption ? JsonLine::Quote(*caption) : std::string("null")),
             text);
}

void TraceExit(int code) {
    AddEntry("exit", ",\"code\":" + std::to_string(code));
}

void TraceNote(const std::string& text) {
    AddEntry("note", ",\"text\":" + JsonLine::Quote(text), text);
}

void TraceExpect(std::uint32_t line, bool ok, const std::string& expected,
                 const std::string& actual) {
    std::string fields = ",\"line\":" + std::to_string(line) + ",\"ok\":" + (ok ? "true" : "false");
    if (!ok) {
        fields +=
            ",\"expected\":" + JsonLine::Quote(expected) + ",\"actual\":" + JsonLine::Quote(actual);
    }
    AddEntry("expect", fields);
}

std::size_t TraceSize() {
    Trace& trace = TheTrace();
    Locked locked(trace.lock);
    return trace.entries.size();
}

std::vector<TraceEntry> TraceSince(std::size_t first) {
    Trace& trace = TheTrace();
    Locked locked(trace.lock);
    if (first >= trace.entries.size()) {
        return {};
    }
    return std::vector<TraceEntry>(trace.entries.begin() + static_cast<std::ptrdiff_t>(first),
                                   trace.entries.end());
}

void WriteTrace(std::FILE* out) {
    Trace& trace = TheTrace();
    Locked locked(trace.lock);
    for (const TraceEntry& entry : trace.entries) {
        std::fputs(entry.line.c_str(), out);
        std::fputc('\n', out);
    }
    std::fflush(out);
}

}  // namespace win32::runner
