#include "core/console_handshake.h"

#include <random>

namespace quilo {

Challenge MakeChallenge() {
    // The challenge only has to be unpredictable to the peer; the system's
    // random source does that better than a clock-seeded generator.
    std::random_device source;
    Challenge challenge;
    for (auto& byte : challenge) byte = static_cast<uint8_t>(source());
    return challenge;
}

Challenge ApplyKey(const Challenge& challenge, std::string_view key) {
    Challenge out = challenge;
    if (key.empty()) return out;
    for (size_t i = 0; i < kChallengeSize; ++i)
        out[i] = static_cast<uint8_t>(challenge[i] ^ static_cast<uint8_t>(key[(13 * i) % key.size()]));
    return out;
}

namespace {

bool SendHelloFrame(int fd, uint32_t type, const Challenge& bytes, uint8_t tail) {
    uint8_t payload[kHelloPayloadSize];
    std::copy(bytes.begin(), bytes.end(), payload);
    payload[kChallengeSize] = tail;
    return SendFrame(fd, type, payload);
}

Challenge ChallengeOf(const ConsoleFrame& frame) {
    Challenge c;
    std::copy(frame.payload.begin(), frame.payload.begin() + kChallengeSize, c.begin());
    return c;
}

}  // namespace

HandshakeResult RunHandshake(int fd, ConsoleFrameReader& reader, std::string_view key, int readTimeoutMs) {
    const Challenge mine = MakeChallenge();
    if (!SendHelloFrame(fd, kConsoleLinkVersion, mine, 0)) return HandshakeResult::LinkError;

    ConsoleFrame hello;
    if (ReadFrame(fd, reader, hello, readTimeoutMs) != FrameReadResult::Frame) return HandshakeResult::LinkError;
    // A hello of another shape comes from another version of the link as well.
    if (hello.type != kConsoleLinkVersion || hello.payload.size() != kHelloPayloadSize)
        return HandshakeResult::VersionMismatch;
    if (!SendHelloFrame(fd, hello.type, ApplyKey(ChallengeOf(hello), key), hello.payload[kChallengeSize]))
        return HandshakeResult::LinkError;

    ConsoleFrame answer;
    if (ReadFrame(fd, reader, answer, readTimeoutMs) != FrameReadResult::Frame) return HandshakeResult::LinkError;
    if (answer.payload.size() != kHelloPayloadSize) return HandshakeResult::BadKey;
    return ApplyKey(ChallengeOf(answer), key) == mine ? HandshakeResult::Ok : HandshakeResult::BadKey;
}

}  // namespace quilo
