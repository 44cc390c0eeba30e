#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quilo::tftp {

// TFTP packets; every number is a big-endian u16.
//
// | Opcode | Name  | Layout                                                    |
// |--------|-------|-----------------------------------------------------------|
// | 1      | RRQ   | opcode, name, 0, mode, 0, then option name, 0, value, 0   |
// | 2      | WRQ   | as RRQ                                                    |
// | 3      | DATA  | opcode, block number, 0 to block-size bytes               |
// | 4      | ACK   | opcode, block number                                      |
// | 5      | ERROR | opcode, error code, message, 0                            |
// | 6      | OACK  | opcode, then option name, 0, value, 0                     |
enum Opcode : uint16_t { kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5, kOack = 6 };

enum ErrorCode : uint16_t {
    kErrUndefined = 0,
    kErrFileNotFound = 1,
    kErrAccessViolation = 2,
    kErrDiskFull = 3,
    kErrIllegalOperation = 4,
    kErrUnknownTransferId = 5,
    kErrFileExists = 6,
    kErrNoSuchUser = 7,
    kErrCancelled = 99,
};

// Message sent with an ERROR code ("Undefined error code" for codes not in the table).
const char* ErrorMessage(int code);

// A request is at most 516 bytes: the opcode and 514 bytes of strings.
inline constexpr size_t kMaxRequest = 516;
inline constexpr uint32_t kDefaultBlockSize = 512;
inline constexpr uint32_t kMaxBlockSize = 16384;
// Largest DATA a peer may send: header and the largest block.
inline constexpr size_t kReceiveBuffer = kMaxBlockSize + 4;

inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void WriteU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

std::vector<uint8_t> BuildErrorPacket(int code);
// ACK of a block number (taken modulo 65536).
void BuildAck(uint8_t (&packet)[4], uint32_t block);

}  // namespace quilo::tftp
