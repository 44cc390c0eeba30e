#pragma once
#include <cstdint>
#include <vector>

#include "dhcp/lease/lease_table.h"

namespace quilo {

// Console event 103: a 32-bit count, then one record per lease for at most
// the first 50 records of the address index:
//
// | Offset | Size | Content                                                |
// |--------|------|--------------------------------------------------------|
// | 0      | 16   | dotted address, zero-terminated                        |
// | 16     | 27   | formatted hardware address, at most 26 characters, "-" |
// |        |      | for the ping placeholder owner                         |
// | 43     | 8    | offer time, 64-bit                                     |
// | 51     | 8    | lease start, 64-bit                                    |
inline constexpr size_t kLeaseListRecordSize = 59;
inline constexpr uint32_t kLeaseListMaxRecords = 50;

std::vector<uint8_t> BuildLeaseList(const LeaseTable& table);
void sendLeaseList(const LeaseTable& table);
void logLeaseList(const LeaseTable& table);

}  // namespace quilo
