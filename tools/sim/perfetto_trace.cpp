/*
 * Merges the device's two recordings, its trace and its timeline, into one JSON list of events for
 * a trace viewer. FormatPerfettoTrace walks the trace by index and puts each timeline event before
 * the entry its trace_index points to. EventList hands out the time stamps and holds the JSON
 * objects until Join turns them into text. A stamp depends on the one before it, so events must be
 * stamped in the order they are to be shown.
 */
#include "tools/sim/perfetto_trace.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/sim/devices/capture_driver.h"
#include "tools/sim/names.h"

namespace sim::tool {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kProcessId = 1;
// How far after a request's start its record is looked for: the record follows at once.
constexpr std::size_t kLookAhead = 64;

class EventList {
  public:
    // Virtual milliseconds to strictly increasing microseconds.
    std::uint64_t Stamp(std::uint64_t t_ms) {
        // No two stamps are equal: three events at 5 ms get 5000, 5001 and 5002, and one at 6 ms
        // then gets 6000. A time that steps back still moves on from the last stamp. Without any_
        // the first event at 0 ms would get 1.
        last_ = std::max(t_ms * 1000, any_ ? last_ + 1 : 0);
        any_ = true;
        return last_;
    }
    void Metadata(std::uint32_t thread, const char* name, Json args) {
        events_.push_back(Json{{"ph", "M"},
                               {"pid", kProcessId},
                               {"tid", thread},
                               {"name", name},
                               {"args", std::move(args)}});
    }
    void Begin(std::uint32_t thread, std::uint64_t ts, const std::string& name, Json args) {
        events_.push_back(Json{{"ph", "B"},
                               {"pid", kProcessId},
                               {"tid", thread},
                               {"ts", ts},
                               {"name", name},
                               {"args", std::move(args)}});
    }
    void End(std::uint32_t thread, std::uint64_t ts) {
        // An end carries no name: the viewer closes the innermost slice open on that thread, so
        // begins and ends must nest.
        events_.push_back(Json{{"ph", "E"}, {"pid", kProcessId}, {"tid", thread}, {"ts", ts}});
    }
    // An instant on its thread's track.
    void Instant(std::uint32_t thread, std::uint64_t ts, const std::string& name, Json args) {
        Json e{{"ph", "i"}, {"pid", kProcessId}, {"tid", thread},
               {"ts", ts},  {"name", name},      {"s", "t"}};
        if (!args.empty()) {
            e["args"] = std::move(args);
        }
        events_.push_back(std::move(e));
    }
    std::string Join() const {
        std::string out = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
        for (std::size_t i = 0; i < events_.size(); ++i) {
            // The replace handler puts U+FFFD where bytes are not valid UTF-8; the default one
            // would throw, and the whole trace would be lost.
            out += events_[i].dump(-1, ' ', false, Json::error_handler_t::replace);
            out += i + 1 < events_.size() ? ",\n" : "\n";
        }
        out += "]}\n";
        return out;
    }

  private:
    std::vector<Json> events_;
    std::uint64_t last_ = 0;
    bool any_ = false;
};

}  // namespace

std::string FormatPerfettoTrace(const Device& device) {
    const std::vector<TraceEntry> trace = device.Trace();
    const std::vector<TimelineEvent> timeline = device.Timeline();
    EventList out;
    out.Metadata(0, "process_name", Json{{"name", "zeltavo on the simulated device"}});
    for (const auto& [id, name] : device.ThreadNames()) {
        out.Metadata(id, "thread_name", Json{{"name", name}});
        out.Metadata(id, "thread_sort_index", Json{{"sort_index", id}});
    }
    // The request record a call made: the first one its thread recorded during the call.
    auto request_of = [&](const TimelineEvent& t) -> const TraceEntry* {
        // With trace_index 10 this looks at entries 10 to 73, or to the end of the trace if that
        // comes first. The thread is compared because entries of other threads may lie in between.
        for (std::size_t i = t.trace_index; i < trace.size() && i < t.trace_index + kLookAhead;
             ++i) {
            if (trace[i].kind == TraceKind::kRequest && trace[i].thread == t.thread) {
                return &trace[i];
            }
        }
        return nullptr;
    };
    auto begin_request = [&](const TimelineEvent& t, std::uint64_t ts) {
        Json args{{"code", t.value}};
        std::string name = "DeviceIoControl";
        // Without a record the slice still begins, with the plain name and the code alone: the
        // caller has already counted it as open.
        if (const TraceEntry* e = request_of(t)) {
            const CameraRequestView v = DecodeCameraRequest(device.Request(e->request_index).bytes);
            const char* command = CameraCommandName(v.command);
            name += ' ';
            name += command != nullptr ? std::string(command) : std::to_string(v.command);
            args["accepted"] = e->flag;
            args["width"] = v.config.width;
            args["height"] = v.config.height;
            args["rotation"] = v.config.rotation;
        }
        out.Begin(t.thread, ts, name, std::move(args));
    };
    // Slices still open per thread, so that every one is closed, at the end if need be.
    std::map<std::uint32_t, std::uint32_t> open;
    std::uint64_t last_ms = 0;
    auto timeline_event = [&](const TimelineEvent& t) {
        const std::uint64_t ts = out.Stamp(t.t_ms);
        last_ms = t.t_ms;
        switch (t.kind) {
            case TimelineKind::kMessageBegin:
                ++open[t.thread];
                out.Begin(t.thread, ts, MessageNameOrNumber(t.value), Json{{"message", t.value}});
                break;
            case TimelineKind::kRequestBegin:
                ++open[t.thread];
                begin_request(t, ts);
                break;
            case TimelineKind::kMessageEnd:
            case TimelineKind::kRequestEnd:
                // An end with no open slice is dropped. The count is unsigned and would wrap if it
                // went below zero.
                if (open[t.thread] > 0) {
                    --open[t.thread];
                    out.End(t.thread, ts);
                }
                break;
            case TimelineKind::kScreen:
                out.Instant(t.thread, ts, "screen changed", Json::object());
                break;
        }
    };
    std::size_t next = 0;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        // Timeline events with trace_index 0, 2 and 2 go before entry 0, then both before entry 2,
        // in their own order.
        while (next < timeline.size() && timeline[next].trace_index <= i) {
            timeline_event(timeline[next++]);
        }
        const TraceEntry& e = trace[i];
        // Requests add no event here, since their slices come from the timeline, but they still
        // move last_ms on.
        if (e.kind == TraceKind::kDebug) {
            out.Instant(e.thread, out.Stamp(e.t_ms), EscapeText(e.text.View()),
                        Json{{"text", std::string(e.text.View())}});
        } else if (e.kind == TraceKind::kInput) {
            out.Instant(e.thread, out.Stamp(e.t_ms), std::string(e.text.View()), Json::object());
        }
        last_ms = std::max(last_ms, e.t_ms);
    }
    // What is left points past the last trace entry; with an empty trace that is the whole
    // timeline.
    while (next < timeline.size()) {
        timeline_event(timeline[next++]);
    }
    // Each end takes a stamp of its own: two slices left open at 20 ms end at 20000 and 20001 at
    // the earliest, the inner one first.
    for (auto& [thread, count] : open) {
        for (; count > 0; --count) {
            out.End(thread, out.Stamp(last_ms));
        }
    }
    return out.Join();
}

}  // namespace sim::tool
