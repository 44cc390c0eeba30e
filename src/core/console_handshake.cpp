/*
 * Runs the proof that both ends of the console link hold the same key. MakeChallenge draws 12
 * random bytes, and AnswerFor turns a challenge plus a side byte into a truncated HMAC.
 * RunHandshake is the console's blocking side: it sends a hello, reads the service's hello,
 * answers it, then reads and checks the service's answer. ServiceHandshake is the service's side,
 * driven by arriving bytes: Begin sends its hello, and Advance takes frames from the reader.
 * Between calls it remembers the peer's challenge and tail byte, and it answers only after the
 * peer's answer has checked out.
 */
#include "core/console_handshake.h"

#include <random>

#include "platform/sha256.h"

namespace quilo {

Challenge MakeChallenge() {
    // The challenge only has to be unpredictable to the peer; the system's
    // random source does that better than a clock-seeded generator.
    std::random_device source;
    Challenge challenge;
    // Each call to random_device yields an unsigned int, and only its low byte is kept, one call
    // per challenge byte.
    for (auto& byte : challenge) byte = static_cast<uint8_t>(source());
    return challenge;
}

Challenge AnswerFor(const Challenge& challenge, std::string_view key, uint8_t side) {
    uint8_t message[kChallengeSize + 1];
    std::copy(challenge.begin(), challenge.end(), message);
    message[kChallengeSize] = side;
    // The message is 13 bytes, the challenge followed by the side byte, so the two directions
    // produce different answers.
    Sha256Digest mac = HmacSha256({reinterpret_cast<const uint8_t*>(key.data()), key.size()}, message);
    Challenge answer;
    // Only the first 12 of the 32 digest bytes are sent.
    std::copy(mac.begin(), mac.begin() + kChallengeSize, answer.begin());
    return answer;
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
    // Callers run IsHello first, which guarantees at least 12 payload bytes.
    std::copy(frame.payload.begin(), frame.payload.begin() + kChallengeSize, c.begin());
    return c;
}

bool IsHello(const ConsoleFrame& frame) {
    // A hello of another shape comes from another version of the link.
    return frame.type == kConsoleLinkVersion && frame.payload.size() == kHelloPayloadSize;
}

// Compares without stopping at the first difference, so that the time taken
// tells nothing about how much of a guess was right.
bool SameAnswer(const ConsoleFrame& frame, const Challenge& expected) {
    if (frame.payload.size() != kHelloPayloadSize) return false;
    uint8_t difference = 0;
    // Any differing bit survives the OR, so the result is 0 only when all 12 bytes match.
    for (size_t i = 0; i < kChallengeSize; ++i) difference |= frame.payload[i] ^ expected[i];
    return difference == 0;
}

}  // namespace

HandshakeResult RunHandshake(int fd, ConsoleFrameReader& reader, std::string_view key, int readTimeoutMs) {
    const Challenge mine = MakeChallenge();
    if (!SendHelloFrame(fd, kConsoleLinkVersion, mine, 0)) return HandshakeResult::LinkError;

    ConsoleFrame hello;
    switch (ReadFrame(fd, reader, hello, readTimeoutMs)) {
        case FrameReadResult::Frame: break;
        // The service closes a refused user's connection before its hello, so a close at this
        // point means refusal rather than a link fault.
        case FrameReadResult::Closed: return HandshakeResult::UserRefused;
        default: return HandshakeResult::LinkError;
    }
    if (!IsHello(hello)) return HandshakeResult::VersionMismatch;
    // The answer echoes the hello's type and its tail byte.
    if (!SendHelloFrame(fd, hello.type, AnswerFor(ChallengeOf(hello), key, kConsoleSide), hello.payload[kChallengeSize]))
        return HandshakeResult::LinkError;

    ConsoleFrame answer;
    // A service that refused the key closes the link instead of answering.
    if (ReadFrame(fd, reader, answer, readTimeoutMs) != FrameReadResult::Frame) return HandshakeResult::BadKey;
    // Checks the service's answer to this side's own challenge, computed with the service's side
    // byte.
    return SameAnswer(answer, AnswerFor(mine, key, kServiceSide)) ? HandshakeResult::Ok : HandshakeResult::BadKey;
}

bool ServiceHandshake::Begin(int fd) { return SendHelloFrame(fd, kConsoleLinkVersion, mine_, 0); }

HandshakeResult ServiceHandshake::Advance(int fd, ConsoleFrameReader& reader) {
    ConsoleFrame frame;
    for (;;) {
        switch (reader.Next(frame)) {
            case ConsoleFrameReader::Status::NeedMore: return HandshakeResult::Pending;
            case ConsoleFrameReader::Status::TooShort:
            case ConsoleFrameReader::Status::TooLong: return HandshakeResult::LinkError;
            case ConsoleFrameReader::Status::Frame: break;
        }
        // The first frame must be the hello, and the one after it is the answer. The continue lets
        // an answer already in the reader be handled in the same call.
        if (!haveHello_) {
            if (!IsHello(frame)) return HandshakeResult::VersionMismatch;
            theirs_ = ChallengeOf(frame);
            tail_ = frame.payload[kChallengeSize];
            haveHello_ = true;
            continue;
        }
        // The service's own answer is sent only after this check passes.
        if (!SameAnswer(frame, AnswerFor(mine_, key_, kConsoleSide))) return HandshakeResult::BadKey;
        if (!SendHelloFrame(fd, kConsoleLinkVersion, AnswerFor(theirs_, key_, kServiceSide), tail_))
            return HandshakeResult::LinkError;
        return HandshakeResult::Ok;
    }
}

}  // namespace quilo
