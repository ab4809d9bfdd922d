// The machine interface of a live session (--control SOCKET): a Unix socket that takes JSON
// lines and answers with JSON lines, in the manner of QMP.
//
//   server: {"greeting":{"tool":"zeltavo-sim","version":"...","commands":[...]}}
//   client: {"execute":"tap 120 40","id":1}     a command of the scenario language
//   server: {"return":{"status":"ok"},"id":1}   or {"error":{"class":...,"desc":...},"id":1}
//   client: {"execute":"query-state"}           the device's state as JSON
//   server: {"event":"TRACE","data":{...}}      each trace entry as the JSON trace has it
//
// One client at a time; the session ends when the client sends "quit" or goes away.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/sim/console.h"

namespace sim::tool {

class ControlSocket {
  public:
    using Json = nlohmann::ordered_json;

    ControlSocket() = default;
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // Makes the socket at `path` and waits for the first client, whom it greets; false with the
    // reason when it cannot. A file already at the path is left alone and refused.
    bool Listen(const std::string& path, const Json& greeting, std::string* error);

    // A client's request: what to execute and the id to answer with.
    struct Request {
        std::string execute;
        Json arguments = Json::object();
        Json id;  // null when the client gave none
    };
    enum class Result { kRequest, kEnd, kInterrupted, kError };
    // The next request; a line that is not a request is answered with an error here and skipped.
    Result Next(Request* request, std::string* error);

    // Answers a request; sends an event. Either may be called from any thread; a client that has
    // gone away is not an error of the session, so a failed send is only remembered.
    void Return(const Json& id, const Json& value);
    void Fail(const Json& id, const std::string& error_class, const std::string& description);
    void Event(const std::string& name, const Json& data);
    // An event whose data is JSON text already (a trace entry as the JSON trace writes it).
    void EventText(const std::string& name, const std::string& data_json);

  private:
    void Send(const Json& message);
    void SendText(const std::string& text);

    std::string path_;
    int listener_ = -1;
    int client_ = -1;
    std::optional<BoundedLineReader> reader_;
    std::mutex send_mutex_;
    bool gone_ = false;
};

}  // namespace sim::tool
