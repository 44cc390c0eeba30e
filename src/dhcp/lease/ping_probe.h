#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dhcp/lease/hardware_address.h"

namespace quilo {

// Echo request of the address test, 45 bytes:
//
// | Offset | Size | Content                         |
// |--------|------|---------------------------------|
// | 0      | 1    | type 8                          |
// | 1      | 1    | code 0                          |
// | 2      | 2    | checksum                        |
// | 4      | 2    | identifier 216                  |
// | 6      | 2    | sequence (grows by one a probe) |
// | 8      | 1    | 0                               |
// | 9      | 4    | tick count                      |
// | 13     | 32   | bytes 0x20 to 0x3F              |
inline constexpr uint16_t kEchoIdentifier = 216;
inline constexpr size_t kEchoRequestSize = 45;

std::vector<uint8_t> BuildEchoRequest(uint16_t sequence, uint32_t ticks);
uint16_t InternetChecksum(std::span<const uint8_t> data);

// What an ICMP message (without IP header) says about a probe of target:
// Reply, Error (unreachable / time exceeded about our probe), or Unrelated.
enum class EchoVerdict { Unrelated, Reply, Error };
EchoVerdict ClassifyIcmp(std::span<const uint8_t> icmp, uint32_t source, uint32_t target);

// The ping test of a candidate address (network order): an ARP resolution
// first, then up to three echo requests of 500 ms each. True = in use (an
// answer, an ICMP error or a socket error).
bool AddressAnswersPing(uint32_t address);

// Hardware address the neighbour table holds for the address after asking
// the network for it (the "SendARP" of the address test and DECLINE).
std::optional<HardwareAddress> ResolveHardwareAddress(uint32_t address, int timeoutMs = 1000);

}  // namespace quilo
