#include "core/console_link.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "core/console_channel.h"
#include "core/console_commands.h"
#include "core/console_frame.h"
#include "core/console_handshake.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/service_table.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/settings_store.h"
#include "platform/event.h"
#include "platform/services_db.h"
#include "platform/socket_owner.h"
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

void PrepareSocket(int fd);
std::string ServiceKey();

// Who may hold the console: root, the user the service runs as, and members
// of the group QUILO_ConsoleGroup names (an ini-only setting: the settings
// image that travels to the console has no room for it).
std::string ConsoleGroup() {
    char group[256] = {};
    ReadSetting("SOFTWARE\\QUILO", "QUILO_ConsoleGroup", group, sizeof group, kSettingText, IniPath);
    return group;
}

// The peer's user when it may hold the console; none (after a log line) when not.
std::optional<uid_t> AllowedPeer(int fd) {
    std::optional<uid_t> uid = LocalPeerUid(fd);
    if (uid && (*uid == 0 || *uid == ::geteuid())) return uid;
    const std::string group = ConsoleGroup();
    if (uid && UserInGroup(*uid, group)) return uid;
    if (uid)
        LogLine(kLogThread, "Console link: refused user %u (neither root, nor the service's user, nor in group \"%s\")",
                static_cast<unsigned>(*uid), group.c_str());
    else
        LogLine(kLogThread, "Console link: refused a connection whose user cannot be told");
    return std::nullopt;
}

// A connection in its handshake.
struct PendingConsole {
    UniqueFd fd;
    ConsoleFrameReader reader;
    ServiceHandshake handshake;
    uid_t uid = 0;
    int64_t notBefore = 0;  // nothing of the peer is read before (see kWrongKeyPauseMs)
    int64_t deadline = 0;
};

// After a wrong key the same user's next answer waits this long before it is
// checked: guessing the key costs a second a try, while other users and the
// listener go on undisturbed.
constexpr int kWrongKeyPauseMs = 1000;

// Connections of allowed users in their handshake at once; the oldest goes
// when another arrives, since only an allowed user can fill the slots.
constexpr size_t kMaxPendingConsoles = 8;

// The pending connection's step after its socket became readable; Pending
// while the handshake is still under way.
HandshakeResult Progress(PendingConsole& pending) {
    switch (ReceiveAvailable(pending.fd.get(), pending.reader)) {
        case ReceiveResult::Closed:
        case ReceiveResult::Error: return HandshakeResult::LinkError;
        case ReceiveResult::Data:
        case ReceiveResult::NoData: break;
    }
    return pending.handshake.Advance(pending.fd.get(), pending.reader);
}

void AdmitConsole(UniqueFd client, std::vector<PendingConsole>& pending,
                  const std::map<uid_t, int64_t>& wrongKeyAt) {
    const std::optional<uid_t> uid = AllowedPeer(client.get());
    if (!uid) return;
    PrepareSocket(client.get());
    TraceLine("Verify Console/GUI parameters\n");
    const int64_t now = MonotonicMs();
    auto wrong = wrongKeyAt.find(*uid);
    const int64_t notBefore = wrong == wrongKeyAt.end() ? now : std::max(now, wrong->second + kWrongKeyPauseMs);
    PendingConsole entry{std::move(client), ConsoleFrameReader(), ServiceHandshake(ServiceKey()), *uid, notBefore,
                         notBefore + kServiceHandshakeMs};
    if (!entry.handshake.Begin(entry.fd.get())) return;
    if (pending.size() >= kMaxPendingConsoles) pending.erase(pending.begin());
    pending.push_back(std::move(entry));
}

// Accepts connections and runs their handshakes side by side until one proves
// the key, or the thread stops. The listener keeps accepting meanwhile, so an
// idle or slow peer cannot keep the real console out; a peer that has not
// finished within kServiceHandshakeMs, or fails, is dropped.
std::optional<PendingConsole> AcceptConsole(const UniqueFd& listener, Event* stopEvent) {
    std::vector<PendingConsole> pending;
    std::map<uid_t, int64_t> wrongKeyAt;
    while (ServiceRunning(kConsole)) {
        const int64_t now = MonotonicMs();
        std::erase_if(pending, [&](const PendingConsole& p) { return p.deadline <= now; });
        int64_t wait = 1000;
        std::vector<pollfd> items{{listener.get(), POLLIN, 0}};
        if (stopEvent) items.push_back({stopEvent->fd(), POLLIN, 0});
        const size_t firstPending = items.size();
        for (const auto& p : pending) {
            const bool paused = p.notBefore > now;
            wait = std::min(wait, (paused ? p.notBefore : p.deadline) - now);
            // A paused peer's bytes wait in its socket until the pause is over.
            items.push_back({paused ? -1 : p.fd.get(), POLLIN, 0});
        }
        int ready = ::poll(items.data(), items.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) continue;
        if (stopEvent && items[1].revents) stopEvent->Consume();
        // Pending peers first: the connection that has just arrived has nothing to say yet.
        for (size_t i = pending.size(); i-- > 0;) {
            if (!items[firstPending + i].revents) continue;
            HandshakeResult result = Progress(pending[i]);
            if (result == HandshakeResult::Ok) return std::move(pending[i]);
            if (result == HandshakeResult::Pending) continue;
            if (result == HandshakeResult::BadKey) wrongKeyAt[pending[i].uid] = MonotonicMs();
            pending.erase(pending.begin() + static_cast<long>(i));
        }
        if (!items[0].revents) continue;
        UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client) {
            AdmitConsole(std::move(client), pending, wrongKeyAt);
        } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
            ReportError("accept error %d", errno);
            SleepWhileConsoleRuns(1000);
        }
    }
    return std::nullopt;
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
    TakeDroppedConsoleEvents();  // a count of what the next console never missed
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
    if (const uint32_t dropped = TakeDroppedConsoleEvents())
        LogLine(kLogError, "Console Err: %u events were dropped while the console was not reading",
                static_cast<unsigned>(dropped));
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

void RunSession(UniqueFd client, ConsoleFrameReader& reader, Event* stopEvent) {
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
        std::optional<PendingConsole> verified;
        {
            UniqueFd listener = OpenListener();
            if (!listener) break;
            verified = AcceptConsole(listener, stopEvent.get());
        }  // one console at a time: the listener is closed while it is served
        if (!verified) break;
        RunSession(std::move(verified->fd), verified->reader, stopEvent.get());
    }
    TheConsoleChannel().linkState = kLinkNotConnected;
    RemoveFallbackPort();
    QueueClose(kConsoleQueue);
    TraceLine("Thread Inf: *** End of console thread\n");
}

}  // namespace quilo
