#include "tools/sim/worker_protocol.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

namespace sim::tool {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kLengthBytes = 4;

// Shifts the bytes out by value, so the result does not depend on the machine's byte order: 300
// (0x12C) becomes 2C 01 00 00.
void PutLength(std::uint32_t length, char* bytes) {
    for (std::size_t i = 0; i < kLengthBytes; ++i) {
        bytes[i] = static_cast<char>(length >> (8 * i) & 0xFF);
    }
}

std::uint32_t GetLength(const char* bytes) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kLengthBytes; ++i) {
        // The step through unsigned char matters where char is signed: a byte such as 0x80 would
        // otherwise be sign-extended and set all the higher bits of the length.
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return length;
}

// A pipe may take part of the bytes, so this goes on from where the last write stopped, and
// retries one that a signal interrupted. The descriptor is expected to block: EAGAIN would be
// reported as a failure, possibly with half a frame written.
bool WriteAll(int fd, const char* bytes, std::size_t size, std::string* error) {
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            *error = std::string("cannot write to the worker's pipe: ") + std::strerror(errno);
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// False at the end of the pipe before any byte (`error` empty), or on a fault.
bool ReadAll(int fd, char* bytes, std::size_t size, std::string* error) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = std::string("cannot read the worker's pipe: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) {
            // At the very start `error` is left as it was, so the caller has to clear it
            // beforehand to tell a plain end from a fault.
            if (got != 0) {
                *error = "the pipe ended inside a frame";
            }
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

const char* KindName(WorkKind kind) {
    return kind == WorkKind::kSoakSeed ? "soak" : "run";
}

}  // namespace

bool WriteFrame(int fd, std::string_view payload, std::string* error) {
    // Tested before the size is narrowed to 32 bits below, so the length sent is the payload's
    // true one.
    if (payload.size() > kMaxFrameBytes) {
        *error = "a message of " + std::to_string(payload.size()) + " bytes is larger than " +
                 std::to_string(kMaxFrameBytes) + ", the most a frame carries";
        return false;
    }
    // Length and payload share one buffer, so a small frame normally goes out in a single write.
    std::string frame(kLengthBytes, '\0');
    PutLength(static_cast<std::uint32_t>(payload.size()), frame.data());
    frame.append(payload);
    return WriteAll(fd, frame.data(), frame.size(), error);
}

bool ReadFrame(int fd, std::string* payload, std::string* error) {
    error->clear();
    char length_bytes[kLengthBytes];
    if (!ReadAll(fd, length_bytes, kLengthBytes, error)) {
        return false;
    }
    const std::uint32_t length = GetLength(length_bytes);
    // Checked before the buffer is sized, so that a garbled length cannot ask for up to 4 GiB.
    if (length > kMaxFrameBytes) {
        *error = "a frame of " + std::to_string(length) + " bytes is larger than the most allowed";
        return false;
    }
    payload->assign(length, '\0');
    if (!ReadAll(fd, payload->data(), length, error)) {
        // ReadAll sees no byte of the payload as a plain end, but here the length has been read
        // already, so the frame is cut short and needs a reason.
        if (error->empty()) {
            *error = "the pipe ended inside a frame";
        }
        return false;
    }
    return true;
}

// Call it again until it returns false, as one read may bring several frames. It leaves `error`
// alone while a frame is incomplete, so clear that first to tell waiting from a fault. An
// oversized length stays in the buffer, and later calls fail on it again.
bool FrameReader::Next(std::string* payload, std::string* error) {
    if (pending_.size() < kLengthBytes) {
        return false;
    }
    const std::uint32_t length = GetLength(pending_.data());
    if (length > kMaxFrameBytes) {
        *error = "a frame of " + std::to_string(length) + " bytes is larger than the most allowed";
        return false;
    }
    // A payload of 300 bytes is taken once 304 have arrived; until then nothing is consumed.
    if (pending_.size() < kLengthBytes + length) {
        return false;
    }
    payload->assign(pending_, kLengthBytes, length);
    pending_.erase(0, kLengthBytes + length);
    return true;
}

std::string EncodeRequest(const WorkRequest& r) {
    Json json = {{"kind", KindName(r.kind)}, {"id", r.id}, {"limit_s", r.limit_s}};
    if (r.kind == WorkKind::kScenarioRun) {
        json["scenario"] = r.scenario_path;
        json["scenario_hash"] = r.scenario_hash;
        json["seed"] = r.seed;
        json["rule"] = std::string(ScheduleRuleName(r.rule));
        json["token"] = r.token;
        json["lenient"] = r.lenient;
        json["pct_run"] = r.pct_run;
        json["want_trace"] = r.want_trace;
        json["known_traces"] = r.known_traces;
    } else {
        json["seed"] = r.seed;
        json["events"] = r.events;
        json["scheduler_seed"] = r.scheduler_seed;
        json["tick_start_ms"] = r.tick_start_ms;
        json["save_dir"] = r.save_dir;
        json["trace_path"] = r.trace_path;
        json["trace_json"] = r.trace_json;
    }
    return json.dump();
}

bool DecodeRequest(std::string_view text, WorkRequest* r, std::string* error) {
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        *error = "a request that is not a JSON object";
        return false;
    }
    try {
        const std::string kind = json.at("kind").get<std::string>();
        if (kind != "run" && kind != "soak") {
            *error = "a request of unknown kind " + kind;
            return false;
        }
        r->kind = kind == "soak" ? WorkKind::kSoakSeed : WorkKind::kScenarioRun;
        r->id = json.at("id").get<std::uint64_t>();
        r->limit_s = json.at("limit_s").get<std::uint64_t>();
        r->seed = json.at("seed").get<std::uint64_t>();
        if (r->kind == WorkKind::kScenarioRun) {
            r->scenario_path = json.at("scenario").get<std::string>();
            r->scenario_hash = json.at("scenario_hash").get<std::uint64_t>();
            const std::optional<ScheduleRule> rule =
                ScheduleRuleFromName(json.at("rule").get<std::string>());
            if (!rule) {
                *error = "a request with an unknown rule";
                return false;
            }
            r->rule = *rule;
            r->token = json.at("token").get<std::string>();
            r->lenient = json.at("lenient").get<bool>();
            r->pct_run = json.at("pct_run").get<std::string>();
            r->want_trace = json.at("want_trace").get<bool>();
            r->known_traces = json.at("known_traces").get<std::vector<std::uint64_t>>();
        } else {
            r->events = json.at("events").get<std::uint32_t>();
            r->scheduler_seed = json.at("scheduler_seed").get<std::uint64_t>();
            r->tick_start_ms = json.at("tick_start_ms").get<std::uint32_t>();
            r->save_dir = json.at("save_dir").get<std::string>();
            r->trace_path = json.at("trace_path").get<std::string>();
            r->trace_json = json.at("trace_json").get<bool>();
        }
    } catch (const Json::exception& e) {
        *error = std::string("a malformed request: ") + e.what();
        return false;
    }
    return true;
}

std::string EncodeOutcome(std::uint64_t id, const RunOutcome& o) {
    Json json = {{"id", id},           {"timed_out", o.timed_out},   {"exit_status", o.exit_status},
                 {"signal", o.signal}, {"wall_s", o.wall_s},         {"out", o.out},
                 {"err", o.err},       {"trace_hash", o.trace_hash}, {"line", o.line}};
    if (o.has_trace_text) {
        json["trace"] = o.trace_text;
    }
    if (o.has_log) {
        json["log"] = FormatScheduleLog(o.log);
    }
    // A run's text is the program's and the device's: it may hold bytes that are not UTF-8.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool DecodeOutcome(std::string_view text, std::uint64_t* id, RunOutcome* o, std::string* error) {
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        *error = "an answer that is not a JSON object";
        return false;
    }
    try {
        *id = json.at("id").get<std::uint64_t>();
        o->started = true;
        o->timed_out = json.at("timed_out").get<bool>();
        o->exit_status = json.at("exit_status").get<int>();
        o->signal = json.at("signal").get<int>();
        o->wall_s = json.at("wall_s").get<double>();
        o->out = json.at("out").get<std::string>();
        o->err = json.at("err").get<std::string>();
        o->trace_hash = json.at("trace_hash").get<std::uint64_t>();
        o->line = json.at("line").get<std::uint32_t>();
        if (const auto trace = json.find("trace"); trace != json.end()) {
            o->has_trace_text = true;
            o->trace_text = trace->get<std::string>();
        }
        if (const auto log = json.find("log"); log != json.end()) {
            o->has_log = ParseScheduleLog(log->get<std::string>(), &o->log, error);
            if (!o->has_log) {
                return false;
            }
        }
    } catch (const Json::exception& e) {
        *error = std::string("a malformed answer: ") + e.what();
        return false;
    }
    return true;
}

}  // namespace sim::tool
