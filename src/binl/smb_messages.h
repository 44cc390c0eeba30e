#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quilo::binl::smb {

// The few SMB1 messages the share probe sends, and the checks it makes on
// what comes back. Every message travels behind a 4-byte session header:
//
//   offset  size  field
//   0       1     0x00 (session message)
//   1       3     length of the rest, big-endian
//
// and starts with the 32-byte SMB header:
//
//   offset  size  field
//   0       4     0xFF 'S' 'M' 'B'
//   4       1     command
//   5       4     NT status (little-endian)
//   9       1     flags (0x18: canonical paths, case-insensitive)
//   10      2     flags2
//   12      2     PID high
//   14      8     security features
//   22      2     reserved
//   24      2     TID
//   26      2     PID
//   28      2     UID
//   30      2     MID
//   32      1     word count, then the words, a 16-bit byte count and the bytes

inline constexpr uint8_t kNegotiate = 0x72;
inline constexpr uint8_t kSessionSetupAndX = 0x73;
inline constexpr uint8_t kTreeConnectAndX = 0x75;
inline constexpr uint8_t kNtCreateAndX = 0xA2;
inline constexpr uint8_t kClose = 0x04;
inline constexpr uint8_t kLogoffAndX = 0x74;

inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kMaxReply = 5120;
inline constexpr uint32_t kAccessRead = 0x1;
inline constexpr uint32_t kAccessWrite = 0x2;
inline constexpr uint32_t kAccessExecute = 0x20;

// Which status names a step recognises (the others print in hex).
enum class Step { Negotiate, SessionSetup, Create, Close, Logoff };

// The request builders return the whole message, session header included.
std::vector<uint8_t> NegotiateRequest();
std::vector<uint8_t> SessionSetupRequest(const std::u16string& serverName);
std::vector<uint8_t> CreateRequest(uint16_t uid, uint16_t tid, uint16_t pid, uint16_t mid, uint32_t access,
                                   const std::u16string& fileName);
std::vector<uint8_t> CloseRequest(uint16_t uid, uint16_t tid, uint16_t pid, uint16_t mid, uint16_t fid);
std::vector<uint8_t> LogoffRequest(uint16_t uid, uint16_t tid);

// The first checks every reply gets.
enum class ReplyCheck { Ok, WrongSize, WrongProtocol, WrongCommand };
ReplyCheck CheckReply(std::span<const uint8_t> reply, uint8_t command);

// Reads of a reply that passed CheckReply.
uint32_t Status(std::span<const uint8_t> reply);
uint16_t Uid(std::span<const uint8_t> reply);
uint16_t Tid(std::span<const uint8_t> reply);
uint8_t WordCount(std::span<const uint8_t> reply);
// True when the reply holds its parameter words and byte count.
bool HoldsWords(std::span<const uint8_t> reply);

std::optional<const char*> StatusName(uint32_t status, Step step);

// The negotiate answer as the probe reads it.
struct NegotiateAnswer {
    enum class Outcome { Ok, WrongSize, NoNtLm012, InvalidComputerName } outcome = Outcome::WrongSize;
    std::u16string serverName;
};
NegotiateAnswer ReadNegotiate(std::span<const uint8_t> reply);

// The chained session-setup/tree-connect answer: the service of the tree
// connect must be a disk share ("A:").
enum class TreeService { Disk, NotDisk, WrongSize };
TreeService ReadTreeService(std::span<const uint8_t> reply);

// The file id of an open answer; none when the reply is too short for it.
std::optional<uint16_t> ReadFid(std::span<const uint8_t> reply);

std::u16string Utf16FromAscii(const std::string& text);
std::string AsciiFromUtf16(const std::u16string& text);

}  // namespace quilo::binl::smb
