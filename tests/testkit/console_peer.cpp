/*
 * Drives the service's console link from the console side over TCP to loopback. It connects with
 * retries, sends raw bytes or encoded frames, and reads exact byte counts or whole frames. It also
 * runs the challenge–answer handshake. A single reader_ carries frame-parsing state between
 * ReadFrame calls and is reset on each new connection, so state from an old link does not reach a
 * new one.
 */
#include "testkit/console_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/event.h"

namespace quilo::test {

bool ConsolePeer::ConnectOnce(uint16_t port) {
    // Resetting the holder closes any earlier socket before the new one is used.
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    reader_ = ConsoleFrameReader();
    // Applied before connecting; 0 leaves the system default.
    if (receiveBuffer_ > 0)
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    // A failed attempt closes the socket, leaving fd() without a usable descriptor.
    fd_.reset();
    return false;
}

bool ConsolePeer::Connect(uint16_t port, int waitMs) {
    const int64_t deadline = MonotonicMs() + waitMs;
    while (!ConnectOnce(port)) {
        // The deadline is checked only after a failed attempt, so at least one attempt is made
        // even with waitMs 0.
        if (MonotonicMs() > deadline) return false;
        SleepMs(20);
    }
    return true;
}

bool ConsolePeer::SendBytes(const std::vector<uint8_t>& bytes) {
    // True only when one send wrote every byte; MSG_NOSIGNAL makes a closed peer give false
    // instead of raising SIGPIPE.
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool ConsolePeer::SendFrame(uint32_t type, const std::vector<uint8_t>& payload) {
    return SendBytes(EncodeFrame(type, payload));
}

std::optional<std::vector<uint8_t>> ConsolePeer::ReadBytes(size_t n, int timeoutMs) {
    std::vector<uint8_t> bytes(n);
    size_t got = 0;
    while (got < n) {
        pollfd item{fd_.get(), POLLIN, 0};
        // The timeout applies to each poll, so a slow trickle of data can take longer than
        // timeoutMs in total.
        if (::poll(&item, 1, timeoutMs) <= 0) return std::nullopt;
        ssize_t r = ::recv(fd_.get(), bytes.data() + got, n - got, 0);
        // A zero return means the service closed the link before n bytes arrived.
        if (r <= 0) return std::nullopt;
        got += static_cast<size_t>(r);
    }
    return bytes;
}

std::optional<ConsoleFrame> ConsolePeer::ReadFrame(int timeoutMs) {
    ConsoleFrame frame;
    // Any result other than a complete frame, such as a timeout or close, becomes nullopt.
    if (quilo::ReadFrame(fd_.get(), reader_, frame, timeoutMs) != FrameReadResult::Frame) return std::nullopt;
    return frame;
}

std::optional<ConsoleFrame> ConsolePeer::AwaitFrame(uint32_t type, int timeoutMs) {
    const int64_t deadline = MonotonicMs() + timeoutMs;
    while (MonotonicMs() < deadline) {
        // The extra millisecond keeps the poll timeout above zero near the deadline. Frames of
        // other types are read and dropped.
        auto frame = ReadFrame(static_cast<int>(deadline - MonotonicMs()) + 1);
        if (!frame) return std::nullopt;
        if (frame->type == type) return frame;
    }
    return std::nullopt;
}

bool ConsolePeer::ClosedByService(int timeoutMs) {
    const int64_t deadline = MonotonicMs() + timeoutMs;
    while (MonotonicMs() < deadline) {
        pollfd item{fd_.get(), POLLIN, 0};
        // Short 50 ms polls let the deadline be rechecked; any data that arrives is discarded
        // until end of stream or reset.
        if (::poll(&item, 1, 50) <= 0) continue;
        uint8_t discard[4096];
        ssize_t r = ::recv(fd_.get(), discard, sizeof discard, 0);
        if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    }
    return false;
}

std::vector<uint8_t> HelloBytes(uint32_t version, const Challenge& challenge) {
    // Two length bytes 0x00 0x11 (17), then the version low byte first, then the 12-byte challenge
    // and a zero: 2+4+12+1 = 19 bytes, the count Handshake reads.
    std::vector<uint8_t> bytes = {0x00, 0x11, static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8),
                                  static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 24)};
    bytes.insert(bytes.end(), challenge.begin(), challenge.end());
    bytes.push_back(0);
    return bytes;
}

bool ConsolePeer::Handshake(const std::string& key, uint32_t version) {
    const Challenge mine = MakeChallenge();
    // The service speaks first with its hello; the console replies with its own challenge.
    auto hello = ReadBytes(19);
    if (!hello || !SendBytes(HelloBytes(version, mine))) return false;
    Challenge theirs;
    // Bytes 6 to 17 of the hello are the service's challenge.
    std::copy(hello->begin() + 6, hello->begin() + 18, theirs.begin());
    // The console's answer to the service's challenge, derived with the console side, travels in
    // the same 19-byte layout.
    if (!SendBytes(HelloBytes(version, AnswerFor(theirs, key, kConsoleSide)))) return false;
    auto answer = ReadBytes(19);
    if (!answer) return false;
    Challenge answered;
    std::copy(answer->begin() + 6, answer->begin() + 18, answered.begin());
    // The service proves it holds the key by answering this side's challenge as the service side.
    return answered == AnswerFor(mine, key, kServiceSide);
}

}  // namespace quilo::test
