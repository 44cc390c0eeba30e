#pragma once
#include <cstdint>
#include <string>

#include "core/settings.h"
#include "dhcp/server/dhcp_packet.h"
#include "dhcp/config/dhcp_settings.h"

namespace quilo {

// Largest answer before further option records are left out.
inline constexpr size_t kAnswerMtuLimit = 1497;

// What the answer takes from outside the DHCP settings.
struct AnswerEnvironment {
    bool binlEnabled = false;
    std::string hostName;    // short host name, for sname with BINL
    uint32_t logServer = 0;  // SYSLOG bind address when that service is on, else 0
    bool pingAddress = false;  // DHCP_PingAddress: probe an address before offering it
};

AnswerEnvironment AnswerEnvironmentOf(const SettingsImage& settings);
AnswerEnvironment CurrentAnswerEnvironment();

// Short host name: the computer name cut at its first ".", "QuiloDHCP" when
// it cannot be read.
std::string DhcpHostName();

// Options of a server-mode answer, in this order:
//
// | Order | Code | Content                                        |
// |-------|------|------------------------------------------------|
// | 1     | 53   | message type                                   |
// | 2     | 54   | server identifier, zero until sending          |
// | 3     | 1    | subnet mask                                    |
// | 4     | 3    | routers, when set                              |
// | 5     | 6    | name servers, when set                         |
// | 6     | 7    | log server (SYSLOG on, no option record 7)     |
// | 7-9   | 51 58 59 | lease time, T1, T2 in seconds              |
// | 10    | 13   | boot file size (known, no option record 13)    |
// | 11    | 15   | domain name, when set                          |
// | 12    | ...  | the user's option records, then option 252     |
// | 13    | 255  | end (after a pad byte with BINL), two zeros    |
//
// Writes sname, file, cookie and options into the packet buffer from offset
// 240 and returns the answer length. The buffer never overflows: a record
// that would not fit is left out like one past the MTU.
size_t buildDhcpAnswer(DhcpPacket& packet, int messageType, int slot, const DhcpSettings& settings,
                       const AnswerEnvironment& environment);

// Offset of option 54's payload in a built answer (always right after 53).
inline constexpr size_t kServerIdentifierOffset = bootp::kOptions + 3 + 2;

}  // namespace quilo
