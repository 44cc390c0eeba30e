#pragma once
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::binl {

// Network-card query (NCQ), client to server, as it is read (little-endian):
//   | offset | size | field                                              |
//   |      0 |    4 | 0x81 "NCQ" (0x51434E81)                            |
//   |     36 |    2 | PCI vendor id                                      |
//   |     38 |    2 | PCI device id                                      |
//   |     52 |    2 | characters of the source path to compare           |
//   |     54 |    … | source path ("OriSrc" of winnt.sif), zero-ended    |
// Fields are taken only from the bytes received: a short datagram reads as
// zeros beyond its end, and the path ends at its zero byte or the datagram's end.
inline constexpr uint32_t kNcqSignature = 0x51434E81;
inline constexpr uint32_t kNcrSignature = 0x52434E82;
inline constexpr size_t kMaxDatagram = 1500;

struct NetCardQuery {
    uint16_t vendor = 0;
    uint16_t device = 0;
    uint16_t compareCount = 0;
    std::string sourcePath;
};
NetCardQuery DecodeNetCardQuery(std::span<const uint8_t> datagram);

// Network-card response (NCR), server to client:
//   | offset | size | positive                       | negative     |
//   |      0 |    4 | 0x82 "NCR"                     | the same     |
//   |      4 |    4 | total length                   | 4            |
//   |      8 |    4 | 0, status                      | 0xC000000D   |
//   |     12 |    4 | 2                              |              |
//   |     16 |    4 | 36, offset of the hardware id  |              |
//   |     20 |    4 | offset of the driver file      |              |
//   |     24 |    4 | offset of the service name     |              |
//   |     28 |    4 | 62, size of the parameters     |              |
//   |     32 |    4 | offset of the parameters       |              |
//   |     36 |    … | "PCI\VEN_%04X&DEV_%04X", driver, service, each UTF-16LE
//   |        |      | and zero-ended; the 62 parameter bytes; two zero bytes
std::vector<uint8_t> BuildPositiveNcr(uint16_t vendor, uint16_t device, std::string_view driver,
                                      std::string_view service);
std::vector<uint8_t> BuildNegativeNcr();

// Text from the network as a log or console field shows it: at most `limit`
// bytes, control bytes as ".".
std::string ShownText(std::string_view text, size_t limit);

// Console event 113, one stage of a query (556 bytes):
//   | offset | size | field                                             |
//   |      0 |   16 | client address, dotted, zero-ended                |
//   |     16 |   40 | tag "NCQ", "NCR OK" or "NCR KO", zero-ended       |
//   |     56 |  500 | text, zero-ended                                  |
inline constexpr size_t kBinlRecordSize = 556;
std::array<uint8_t, kBinlRecordSize> BuildBinlConsoleRecord(std::string_view address, std::string_view tag,
                                                            std::string_view text);

// The handler the proxyDHCP service offers every datagram of port 4011:
// true when it is a BINL message (an NCQ, answered by a worker of its own,
// an NCR echo, or an empty datagram), false to leave it to proxyDHCP.
bool DispatchBinlDatagram(const uint8_t* data, size_t length, const sockaddr_in& sender);

// Query workers running now, and at most how many may run at once; beyond
// that a query is dropped.
inline constexpr int kMaxQueryWorkers = 64;
int RunningQueryWorkers();
// Waits until no worker runs (at most timeoutMs); true when none is left.
bool WaitForQueryWorkers(int timeoutMs);

}  // namespace quilo::binl
