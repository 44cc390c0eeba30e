#pragma once
#include <cstdint>
#include <vector>

#include "tftp/transfer_record.h"

namespace quilo::tftp {

// Payloads of the console messages about transfers (little-endian words):
//
// | Message | Layout                                                           | Bytes      |
// |---------|------------------------------------------------------------------|------------|
// | 100     | transfer number, 9 statistics words, opcode (u32), peer address  | 320        |
// |         | (family u16, port u16 big-endian, IPv4 address, 8 zero bytes),   |            |
// |         | requested file name (260 bytes, zero-terminated)                 |            |
// | 101     | transfer number, 9 statistics words                              | 40         |
// | 102     | count (u32), current time (u64 seconds since 1970), then count   | 12 + 40 n  |
// |         | entries of transfer number and 9 statistics words (at most 101)  |            |
inline constexpr size_t kTransferStartSize = 320;
inline constexpr size_t kTransferEndSize = 40;
inline constexpr size_t kMaxStatisticsEntries = 101;

std::vector<uint8_t> TransferStartPayload(const TransferRecord& record);
std::vector<uint8_t> TransferEndPayload(const TransferRecord& record);
std::vector<uint8_t> StatisticsPayload(const std::vector<const TransferRecord*>& busy, uint64_t now);

// Posts message 100 or 101 (dropped at once when no console is connected).
// The poster does not wait for it to go out: a loop serving many transfers
// must not stall them all on the console link.
void PostTransferStart(const TransferRecord& record);
void PostTransferEnd(const TransferRecord& record);

}  // namespace quilo::tftp
