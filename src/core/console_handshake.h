#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "core/console_frame.h"

namespace quilo {

// Both ends of the console link prove that they hold the same key before
// anything else is exchanged. Each side sends a hello, answers the peer's
// hello, and checks the peer's answer to its own:
//
//   hello / answer, a frame of type kConsoleLinkVersion:
//   | payload offset | size | field                                |
//   |----------------|------|--------------------------------------|
//   | 0              | 12   | challenge (answer: challenge ^ key)  |
//   | 12             | 1    | zero                                 |
//
// The answer XORs challenge byte i with key[(13 * i) mod L].
inline constexpr uint32_t kConsoleLinkVersion = 12;
inline constexpr size_t kChallengeSize = 12;
inline constexpr size_t kHelloPayloadSize = kChallengeSize + 1;
// Key the console side always uses; the service side uses QUILO_ConsolePassword.
inline constexpr const char* kBuiltInConsoleKey = "dorik5081";
// Each read of the handshake waits at most this long.
inline constexpr int kHandshakeReadMs = 10000;

using Challenge = std::array<uint8_t, kChallengeSize>;

enum class HandshakeResult { Ok, VersionMismatch, BadKey, LinkError };

Challenge MakeChallenge();
// Applies the key to 12 challenge bytes (its own inverse). An empty key leaves
// the bytes as they are instead of dividing by its length.
Challenge ApplyKey(const Challenge& challenge, std::string_view key);

// Runs the exchange on a connected socket; frames that arrive after it stay in
// the reader.
HandshakeResult RunHandshake(int fd, ConsoleFrameReader& reader, std::string_view key,
                             int readTimeoutMs = kHandshakeReadMs);

}  // namespace quilo
