/*
 * ConsoleClient opens a TCP link to the service on the loopback address, runs the handshake with
 * the key, then reads a snapshot of the settings, the DHCP settings and the running services.
 * Handlers read that snapshot instead of asking again. A failed send, or any read result other
 * than a frame or a timeout, marks the link lost, and Send and ReadLink then do nothing until the
 * next Connect. AwaitReply keeps frames of other types in a bounded queue that Read hands out
 * first.
 */
#include "gui/console_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/console_handshake.h"
#include "core/console_hooks.h"
#include "core/console_link.h"
#include "core/console_messages.h"
#include "platform/event.h"

namespace quilo::console {
namespace {

// One connection attempt to the loopback port; errno tells why it failed.
UniqueFd ConnectOnce(uint16_t port) {
    // Returns an empty descriptor when socket or connect fails.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    // The 10 s send timeout keeps Send from blocking forever on a service that stops reading;
    // reads pass their own timeouts.
    timeval timeout{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return fd;
}

}  // namespace

// Retries every 100 ms, and only while the connection is refused, until retryMs has passed; with
// 3000 ms that is about 30 attempts. Any other error returns Refused at once.
ConnectStatus ConsoleClient::Connect(uint16_t port, const std::string& key, int retryMs) {
    const int64_t deadline = MonotonicMs() + retryMs;
    for (;;) {
        fd_ = ConnectOnce(port);
        if (fd_) break;
        if (errno != ECONNREFUSED || MonotonicMs() >= deadline) return ConnectStatus::Refused;
        SleepMs(100);
    }
    // The reader, the held frames and the lost flag are reset, so a reused client starts clean.
    reader_ = ConsoleFrameReader();
    held_.clear();
    linkLost_ = false;
    switch (RunHandshake(fd_.get(), reader_, key)) {
        case HandshakeResult::Ok: break;
        case HandshakeResult::BadKey: return ConnectStatus::BadKey;
        case HandshakeResult::VersionMismatch: return ConnectStatus::VersionMismatch;
        case HandshakeResult::UserRefused: return ConnectStatus::UserRefused;
        case HandshakeResult::Pending:
        // A handshake that is still pending counts as a link error.
        case HandshakeResult::LinkError: return ConnectStatus::LinkError;
    }
    return ReadSnapshot() ? ConnectStatus::Ok : ConnectStatus::LinkError;
}

// Asks three questions in order. The settings reply must be exactly one SettingsImage, the DHCP
// block may be any size, and the services reply needs at least 4 bytes.
bool ConsoleClient::ReadSnapshot() {
    if (!Send(kCmdAskSettings)) return false;
    auto settings = AwaitReply(kMsgSettingsImage);
    if (!settings || settings->payload.size() != sizeof(SettingsImage)) return false;
    std::memcpy(&snapshot_.settings, settings->payload.data(), sizeof(SettingsImage));
    if (!Send(kCmdAskDhcpSettings)) return false;
    auto dhcp = AwaitReply(kMsgDhcpSettings);
    if (!dhcp) return false;
    snapshot_.dhcpSettings = dhcp->payload;
    if (!Send(kCmdAskRunningServices)) return false;
    auto running = AwaitReply(kMsgRunningServices);
    if (!running || running->payload.size() < 4) return false;
    std::memcpy(&snapshot_.runningServices, running->payload.data(), 4);
    return true;
}

bool ConsoleClient::Send(uint32_t type, std::span<const uint8_t> payload) {
    if (linkLost_ || !fd_) return false;
    if (!SendFrame(fd_.get(), type, payload)) linkLost_ = true;
    return !linkLost_;
}

bool ConsoleClient::Send(uint32_t type, const void* data, size_t size) {
    return Send(type, std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
}

std::optional<ConsoleFrame> ConsoleClient::Read(int timeoutMs) {
    if (!held_.empty()) {
        ConsoleFrame frame = std::move(held_.front());
        held_.pop_front();
        return frame;
    }
    return ReadLink(timeoutMs);
}

std::optional<ConsoleFrame> ConsoleClient::ReadLink(int timeoutMs) {
    if (linkLost_ || !fd_) return std::nullopt;
    ConsoleFrame frame;
    FrameReadResult result = ReadFrame(fd_.get(), reader_, frame, timeoutMs);
    if (result == FrameReadResult::Frame) return frame;
    if (result != FrameReadResult::Timeout) linkLost_ = true;
    return std::nullopt;
}

std::optional<ConsoleFrame> ConsoleClient::AwaitReply(uint32_t type, int timeoutMs) {
    // One deadline covers every frame read, so a stream of events cannot stretch the wait.
    const int64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        const int64_t left = deadline - MonotonicMs();
        if (left <= 0) return std::nullopt;
        auto frame = ReadLink(static_cast<int>(left));
        if (!frame) return std::nullopt;
        if (frame->type == type) return frame;
        // Bounded: a reply that never comes must not let events pile up.
        if (held_.size() < 1000) held_.push_back(std::move(*frame));
    }
}

uint16_t ResolveConsolePort() {
    // Reads the first number in the port file. A missing file, a non-number or a value outside 1
    // to 65535 falls back to ConsoleLinkPort().
    std::ifstream file(ConsolePortFilePath());
    long port = 0;
    if (file >> port && port > 0 && port <= 65535) return static_cast<uint16_t>(port);
    return ConsoleLinkPort();
}

}  // namespace quilo::console
