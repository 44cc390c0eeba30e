#include "core/console_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/console_channel.h"
#include "core/console_commands.h"
#include "core/console_frame.h"
#include "core/console_handshake.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "platform/event.h"
#include "platform/services_db.h"
#include "platform/system_info.h"
#include "platform/unique_fd.h"

namespace quilo {
namespace {

constexpr int kConsoleQueueCapacity = 200;
// A console that stops reading must not hold the console thread for ever.
constexpr int kSendTimeoutSeconds = 10;

struct Listener {
    UniqueFd fd;
    int error = 0;  // errno of the failed step when fd is none
};

Listener ListenOn(uint16_t port) {
    Listener result;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        result.error = errno;
        return result;
    }
    // Sessions come and go on the same port; connections of the last one in
    // TIME_WAIT must not push the listener onto another port.
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Loopback only: whoever reaches this port with the key can stop the
    // services and rewrite the settings.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 1) != 0) {
        result.error = errno;
        return result;
    }
    result.fd = std::move(fd);
    return result;
}

uint16_t BoundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

void RecordFallbackPort(uint16_t port) {
    const std::string path = ConsolePortFilePath();
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << "\n";
        if (!out) return;
    }
    std::rename(temporary.c_str(), path.c_str());
}

void RemoveFallbackPort() { std::remove(ConsolePortFilePath().c_str()); }

// Opens the listener, falling back to a system-assigned port when the usual
// one is in use. Retries other failures every second while the thread runs.
UniqueFd OpenListener() {
    while (ServiceRunning(kConsole)) {
        const uint16_t port = ConsoleLinkPort();
        Listener listener = ListenOn(port);
        if (!listener.fd && listener.error == EADDRINUSE) listener = ListenOn(0);
        if (listener.fd) {
            const uint16_t bound = BoundPort(listener.fd.get());
            UpdateSettings([&](SettingsImage& s) { s.ConsolePort = bound; });
            if (bound != port) RecordFallbackPort(bound);
            else RemoveFallbackPort();
            return std::move(listener.fd);
        }
        ReportError("can not create listening socket\nError %d", listener.error);
        SleepWhileConsoleRuns(1000);
    }
    return {};
}

// Waits for a console or for the thread's stop; a wake-up that is not a stop
// (a late event post) keeps waiting.
UniqueFd AcceptConsole(const UniqueFd& listener, Event* stopEvent) {
    while (ServiceRunning(kConsole)) {
        Waitable items[2];
        int n = 0;
        items[n++] = Waitable::Readable(listener.get());
        if (stopEvent) items[n++] = Waitable::Of(*stopEvent);
        int ready = WaitForAny(std::span<const Waitable>(items, n), 1000);
        if (ready != 0) continue;
        UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            ReportError("accept error %d", errno);
            SleepWhileConsoleRuns(1000);
            continue;
        }
        return client;
    }
    return {};
}

void PrepareSocket(int fd) {
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        TraceLine("Error %d during setsockopt\n", errno);
    timeval timeout{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

void DropQueuedEvents() {
    while (QueueTake(kConsoleQueue)) {
    }
}

std::string ServiceKey() {
    const auto settings = CurrentSettings();
    char key[sizeof settings->QUILO_ConsolePassword];
    std::memcpy(key, settings->QUILO_ConsolePassword, sizeof key);
    key[sizeof key - 1] = '\0';
    return key;
}

// Sends everything queued; a message posted with the acknowledge flag releases
// its waiting emitter once written.
bool DrainQueue(int fd) {
    auto& channel = TheConsoleChannel();
    while (auto message = QueueTake(kConsoleQueue)) {
        const bool sent = SendFrame(fd, message->flags & 0xFFFF, message->data);
        if (message->flags & kAcknowledgeFlag) channel.acknowledge.Set();
        if (!sent) return false;
    }
    return true;
}

// Executes the frames complete in the reader; false when the session must end.
bool ExecuteReadyFrames(int fd, ConsoleFrameReader& reader) {
    ConsoleFrame frame;
    ConsoleFrameReader::Status status;
    while ((status = reader.Next(frame)) == ConsoleFrameReader::Status::Frame) {
        LogLine(kLogThread, "received %d bytes from console", static_cast<int>(frame.Length()));
        if (!ExecuteConsoleCommand(fd, frame)) return false;
        // Whatever a command queued goes out before the next command is read.
        if (!DrainQueue(fd)) return false;
        if (!ServiceRunning(kConsole)) return false;
    }
    if (status == ConsoleFrameReader::Status::NeedMore) return true;
    // A length that cannot be right: nothing after it can be trusted.
    TraceLine("rcvd error %d/%d in console\n", static_cast<int>(reader.Pending()), 0);
    return false;
}

// Serves one verified console until it leaves, fails, or the thread stops. A
// frame may arrive in pieces; its start waits in the reader while events keep
// flowing, so a console that stalls mid-frame blocks nothing.
void ServeConsole(int fd, ConsoleFrameReader& reader, Event* stopEvent) {
    while (ServiceRunning(kConsole)) {
        if (!ExecuteReadyFrames(fd, reader)) return;
        Waitable items[2];
        int n = 0;
        items[n++] = Waitable::Readable(fd);
        if (stopEvent) items[n++] = Waitable::Of(*stopEvent);
        int ready = WaitForAny(std::span<const Waitable>(items, n), 1000);
        if (ready == kWaitFailed) return;
        if (ready != 0) {
            if (!DrainQueue(fd)) return;
            continue;
        }
        switch (ReceiveAvailable(fd, reader)) {
            case ReceiveResult::Closed: return;
            case ReceiveResult::Error: TraceLine("rcvd error %d/%d in console\n", -1, errno); return;
            case ReceiveResult::Data:
            case ReceiveResult::NoData: break;
        }
    }
}

void RunSession(UniqueFd client, Event* stopEvent) {
    PrepareSocket(client.get());
    TraceLine("Verify Console/GUI parameters\n");
    ConsoleFrameReader reader;
    if (RunHandshake(client.get(), reader, ServiceKey()) != HandshakeResult::Ok) {
        client.reset();
        // Also slows down anyone guessing the key.
        SleepWhileConsoleRuns(1000);
        return;
    }
    TraceLine("Version check OK\n");
    auto& channel = TheConsoleChannel();
    DropQueuedEvents();
    channel.acknowledge.Reset();
    channel.linkState = kLinkVerified;
    ServeConsole(client.get(), reader, stopEvent);
    channel.linkState = kLinkNotConnected;
    // An emitter that waited for a message still queued sees the state and
    // gives up; what is left would only reach the next console stale.
    DropQueuedEvents();
    channel.acknowledge.Set();
    client.reset();
    TraceLine("end of GUI session\n");
}

}  // namespace

uint16_t ConsoleLinkPort() {
    if (const char* text = std::getenv("QUILO_CONSOLE_PORT"); text && *text) {
        char* end = nullptr;
        long port = std::strtol(text, &end, 10);
        if (*end == '\0' && port > 0 && port <= 65535) return static_cast<uint16_t>(port);
    }
    return LookupServicePort("quilo32", "tcp").value_or(kDefaultConsolePort);
}

std::string ConsolePortFilePath() { return RuntimeDirectory() + "/console.port"; }

void ConsoleThread() {
    QueueInit(kConsoleQueue, kConsoleQueueCapacity);
    auto stopEvent = ServiceStopEvent(kConsole);
    while (ServiceRunning(kConsole)) {
        TraceLine("opening comm socket\n");
        TheConsoleChannel().linkState = kLinkNotConnected;
        UniqueFd client;
        {
            UniqueFd listener = OpenListener();
            if (!listener) break;
            client = AcceptConsole(listener, stopEvent.get());
        }  // one console at a time: the listener is closed while it is served
        if (!client) break;
        RunSession(std::move(client), stopEvent.get());
    }
    TheConsoleChannel().linkState = kLinkNotConnected;
    RemoveFallbackPort();
    QueueClose(kConsoleQueue);
    TraceLine("Thread Inf: *** End of console thread\n");
}

}  // namespace quilo
