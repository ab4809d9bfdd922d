/*
 * Carries one client's session over a Unix stream socket, one JSON message per line each way.
 * Listen must succeed before Next is called, because it creates the reader that Next uses. Next
 * hands well-formed requests to the caller and answers malformed ones itself through Fail. Replies
 * and events all end in SendText, where one mutex guards both the order of lines and the flag that
 * the client is gone.
 */
#include "tools/sim/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/scenario/scenario.h"

namespace sim::tool {

ControlSocket::~ControlSocket() {
    if (client_ >= 0) {
        close(client_);
    }
    if (listener_ >= 0) {
        close(listener_);
        unlink(path_.c_str());
    }
}

bool ControlSocket::Listen(const std::string& path, const Json& greeting, std::string* error) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero, which the zeroed address supplies: where
    // sun_path has 108 bytes, 107 pass and 108 are refused.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        *error = "--control: a socket path of 1 to " + std::to_string(sizeof address.sun_path - 1) +
                 " bytes is needed; found " + std::to_string(path.size());
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *error = "--control: cannot make the socket " + path + ": " + std::strerror(errno);
        if (listener_ >= 0) {
            // With listener_ back at -1 the destructor skips its unlink, so a file that made bind
            // fail stays in place.
            close(listener_);
            listener_ = -1;
        }
        return false;
    }
    // From here the socket file is this object's own, and the destructor removes it even if listen
    // or accept4 fails.
    path_ = path;
    if (listen(listener_, 1) != 0) {
        *error = "--control: cannot listen on " + path + ": " + std::strerror(errno);
        return false;
    }
    // The first client is waited for before the device starts, so that it sees every event.
    while (client_ < 0) {
        if (g_interrupted.load()) {
            *error = "--control: interrupted while waiting for a client on " + path;
            return false;
        }
        client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // EINTR goes round the loop to test g_interrupted again, so a signal that did not set it
        // merely resumes the wait.
        if (client_ < 0 && errno != EINTR) {
            *error = "--control: cannot take a client on " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    reader_.emplace(client_, kMaxLineBytes);
    Send(Json{{"greeting", greeting}});
    return true;
}

ControlSocket::Result ControlSocket::Next(Request* request, std::string* error) {
    // Bounded: each pass either returns or answers one bad line.
    for (std::uint32_t bad = 0; bad < 1'000'000; ++bad) {
        std::string line;
        switch (reader_->Read(&line, error)) {
            case BoundedLineReader::Result::kEnd:
                return Result::kEnd;
            case BoundedLineReader::Result::kInterrupted:
                return Result::kInterrupted;
            case BoundedLineReader::Result::kError:
                return Result::kError;
            case BoundedLineReader::Result::kTooLong:
                Fail(nullptr, "GenericError",
                     "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
                continue;
            case BoundedLineReader::Result::kLine:
                break;
        }
        // A blank line gets no reply but still uses up one of this call's passes.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        // With exceptions turned off, bad JSON yields a discarded value instead of a throw.
        const Json message = Json::parse(line, nullptr, false);
        if (message.is_discarded() || !message.is_object()) {
            Fail(nullptr, "GenericError", "not a JSON object: " + line.substr(0, 80));
            continue;
        }
        // The message is const, so indexing a missing key would be undefined; contains has to come
        // first.
        const Json id = message.contains("id") ? message["id"] : Json();
        if (!message.contains("execute") || !message["execute"].is_string()) {
            Fail(id, "GenericError", "a request is {\"execute\": COMMAND}");
            continue;
        }
        request->execute = message["execute"].get<std::string>();
        request->arguments =
            message.contains("arguments") ? message["arguments"] : Json(Json::object());
        request->id = id;
        return Result::kRequest;
    }
    *error = "too many malformed requests";
    return Result::kError;
}

void ControlSocket::Return(const Json& id, const Json& value) {
    Json message{{"return", value}};
    // A request with "id":null is answered like one without an id: the reply has no id member.
    if (!id.is_null()) {
        message["id"] = id;
    }
    Send(message);
}

void ControlSocket::Fail(const Json& id, const std::string& error_class,
                         const std::string& description) {
    Json message{{"error", {{"class", error_class}, {"desc", description}}}};
    if (!id.is_null()) {
        message["id"] = id;
    }
    Send(message);
}

void ControlSocket::Event(const std::string& name, const Json& data) {
    Send(Json{{"event", name}, {"data", data}});
}

// data_json is inserted verbatim, so it must be one complete JSON value without a raw newline,
// which would split the message.
void ControlSocket::EventText(const std::string& name, const std::string& data_json) {
    SendText("{\"event\":" + Json(name).dump() + ",\"data\":" + data_json + "}\n");
}

void ControlSocket::Send(const Json& message) {
    // Error text can quote client bytes cut in the middle of a UTF-8 character; the replace
    // handler substitutes them where the default would throw.
    SendText(message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

void ControlSocket::SendText(const std::string& text) {
    // Held across the whole loop, so another thread cannot put its line between two partial sends.
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (client_ < 0 || gone_) {
        return;
    }
    for (std::size_t sent = 0; sent < text.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return rather than a SIGPIPE that would
        // end the process. If 4096 of 5000 bytes are taken, the next pass sends the remaining 904.
        const ssize_t n = send(client_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Later sends return at once, while client_ stays open for the reader until the
            // destructor closes it.
            gone_ = true;
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace sim::tool
