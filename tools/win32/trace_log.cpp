#include "tools/win32/trace_log.h"

#include "protocol/names.h"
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
    std::string line = "{\"t_ms\":" + std::to_string(::GetTickCount64() - trace.start) +
                       ",\"kind\":" + JsonString(kind) + fields + "}";
    trace.entries.push_back(TraceEntry{kind, std::move(line), text, message});
}

void TraceInput(const std::string& command) {
    AddEntry("input", ",\"command\":" + JsonString(command));
}

void TraceDebug(const std::string& text) {
    AddEntry("debug", ",\"text\":" + JsonString(text), text);
}

void TraceBroadcast(std::uint32_t message) {
    std::string fields = ",\"message\":" + std::to_string(message);
    const std::string_view name = sim::tool::MessageName(message);
    if (!name.empty()) {
        fields += ",\"name\":" + JsonString(name);
    }
    AddEntry("broadcast", fields, {}, message);
}

void TraceMessageBox(const std::string& text, const std::optional<std::string>& caption) {
    AddEntry("message_box",
             ",\"text\":" + JsonString(text) +
                 ",\"caption\":" + (caption ? JsonString(*caption) : std::string("null")),
             text);
}

void TraceExit(int code) {
    AddEntry("exit", ",\"code\":" + std::to_string(code));
}

void TraceNote(const std::string& text) {
    AddEntry("note", ",\"text\":" + JsonString(text), text);
}

void TraceExpect(std::uint32_t line, bool ok, const std::string& expected,
                 const std::string& actual) {
    std::string fields = ",\"line\":" + std::to_string(line) + ",\"ok\":" + (ok ? "true" : "false");
    if (!ok) {
        fields += ",\"expected\":" + JsonString(expected) + ",\"actual\":" + JsonString(actual);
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
