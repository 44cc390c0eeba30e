#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/web/web_model.h"
#include "gui/web/web_security.h"

namespace quilo::web {

inline constexpr size_t kHeaderLimit = 8 * 1024;
inline constexpr size_t kBodyLimit = 64 * 1024;
inline constexpr int kMaxConnections = 64;
inline constexpr int kMaxEventStreams = 16;
inline constexpr size_t kStreamBacklogLimit = 4 * 1024 * 1024;
inline constexpr int kPingSeconds = 15;

// An answer to a command: HTTP status and JSON body.
struct CommandResult {
    int status = 200;
    Json body = Json::object();
};
using CommandReply = std::function<void(CommandResult)>;

// Runs state-changing and querying commands on the link; the reply may come
// from another thread, once.
class CommandSink {
public:
    virtual ~CommandSink() = default;
    virtual void Submit(const Route& route, Json body, CommandReply reply) = 0;
};

struct ServerOptions {
    std::string listenHost = "127.0.0.1";
    uint16_t listenPort = 8094;
    std::string serverName;
    std::optional<std::string> key;  // set: /api and /events need it
    std::string tlsCert, tlsKey;     // both set: HTTPS
    // Command lines forwarded by quilo-console (POST /api/command) from this
    // host prove themselves with the console link's key.
    std::string linkKey;
};

// The HTTP side of the web console: one io_context thread serves the page,
// the API and the event streams.
class WebServer {
public:
    WebServer(ServerOptions options, WebModel& model, CommandSink& commands);
    ~WebServer();
    // Binds the listening socket; the error text when that fails.
    std::optional<std::string> Listen();
    uint16_t port() const;
    // Serves until Stop; call from one thread.
    void Run();
    void Stop();

    struct Impl;  // defined with the Beast code, in web_server.cpp

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilo::web
