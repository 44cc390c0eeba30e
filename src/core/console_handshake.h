#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/console_frame.h"

namespace quilo {

// Both ends of the console link prove that they hold the same key before
// anything else is exchanged. Each side sends a hello with a random
// challenge; each answers the other's challenge with a keyed hash:
//
//   hello / answer, a frame of type kConsoleLinkVersion:
//   | payload offset | size | field                                         |
//   |----------------|------|-----------------------------------------------|
//   | 0              | 12   | challenge (answer: see AnswerFor)             |
//   | 12             | 1    | zero (an answer repeats the hello's byte)     |
//
// The answer is the first 12 bytes of HMAC-SHA256(key, challenge || side),
// side kConsoleSide when the console answers and kServiceSide when the service
// does, so an answer seen once is worth nothing for another challenge or for
// the other direction. The service answers only after the console's answer
// checked out: a peer without the key learns nothing derived from it.
//
//   console                      service
//   hello(C)          ------->
//                     <-------   hello(S)
//   answer(S, 'C')    ------->   (checked)
//                     <-------   answer(C, 'S')
inline constexpr uint32_t kConsoleLinkVersion = 12;
inline constexpr size_t kChallengeSize = 12;
inline constexpr size_t kHelloPayloadSize = kChallengeSize + 1;
inline constexpr uint8_t kConsoleSide = 'C';
inline constexpr uint8_t kServiceSide = 'S';
// Key the console side always uses; the service side uses QUILO_ConsolePassword.
inline constexpr const char* kBuiltInConsoleKey = "dorik5081";
// Each read of the console's side of the handshake waits at most this long.
inline constexpr int kHandshakeReadMs = 10000;
// A peer that has not finished the handshake by then is dropped by the service.
inline constexpr int kServiceHandshakeMs = 2000;

using Challenge = std::array<uint8_t, kChallengeSize>;

// UserRefused: the service closed the link before its hello, which it does
// for a user that may not hold the console.
enum class HandshakeResult { Ok, Pending, VersionMismatch, BadKey, LinkError, UserRefused };

Challenge MakeChallenge();
Challenge AnswerFor(const Challenge& challenge, std::string_view key, uint8_t side);

// The console's side, run to its end on a connected socket; frames that arrive
// after it stay in the reader.
HandshakeResult RunHandshake(int fd, ConsoleFrameReader& reader, std::string_view key,
                             int readTimeoutMs = kHandshakeReadMs);

// The service's side, driven by the bytes as they arrive, so that one thread
// can hold several connections in their handshake at once.
class ServiceHandshake {
public:
    explicit ServiceHandshake(std::string key) : key_(std::move(key)), mine_(MakeChallenge()) {}
    // Sends the service's hello.
    bool Begin(int fd);
    // Takes the console's hello and answer from the reader: Pending until both
    // are in, Ok once the answer checked out and the service's answer is sent.
    // Frames after the handshake stay in the reader.
    HandshakeResult Advance(int fd, ConsoleFrameReader& reader);

private:
    std::string key_;
    Challenge mine_;
    Challenge theirs_{};
    uint8_t tail_ = 0;
    bool haveHello_ = false;
};

}  // namespace quilo
