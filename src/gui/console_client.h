#pragma once
#include <cstdint>
#include <deque>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "core/console_frame.h"
#include "core/settings.h"
#include "platform/unique_fd.h"

namespace quilo::console {

enum class ConnectStatus { Ok, Refused, BadKey, VersionMismatch, LinkError, UserRefused };

// What the service tells a console right after the handshake.
struct ServiceSnapshot {
    SettingsImage settings{};
    std::vector<uint8_t> dhcpSettings;
    uint32_t runningServices = 0;
};

// Each reply is awaited at most this long.
inline constexpr int kReplyWaitMs = 10000;

// The console side of the link: connect, prove the key, read the service's
// settings, DHCP settings and running services (in that order, each reply
// before the next request), then exchange commands and events.
class ConsoleClient {
public:
    // Connection attempts are repeated while refused, for at most retryMs: a
    // service just started listens some 700 ms later, and one that refused a
    // console listens again a second after.
    ConnectStatus Connect(uint16_t port, const std::string& key, int retryMs);

    bool Send(uint32_t type, std::span<const uint8_t> payload = {});
    bool Send(uint32_t type, const void* data, size_t size);
    // The next frame, or none on time-out or a lost link (see linkLost()).
    std::optional<ConsoleFrame> Read(int timeoutMs);
    // The next frame of the given type; frames of other types (events) that
    // come first are kept for Read, in order.
    std::optional<ConsoleFrame> AwaitReply(uint32_t type, int timeoutMs = kReplyWaitMs);

    // Takes the frames that arrived before replies and wait for Read.
    std::deque<ConsoleFrame> TakeHeld() { return std::exchange(held_, {}); }

    bool linkLost() const { return linkLost_; }
    const ServiceSnapshot& snapshot() const { return snapshot_; }
    int fd() const { return fd_.get(); }

private:
    bool ReadSnapshot();
    UniqueFd fd_;
    std::optional<ConsoleFrame> ReadLink(int timeoutMs);
    ConsoleFrameReader reader_;
    std::deque<ConsoleFrame> held_;
    ServiceSnapshot snapshot_;
    bool linkLost_ = false;
};

// The port of the running service: the run-time file it writes when it had to
// take a system-assigned port, else the port it would listen on.
uint16_t ResolveConsolePort();

}  // namespace quilo::console
