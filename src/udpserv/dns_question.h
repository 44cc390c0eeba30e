#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quilo {

// The one question of a simple query, as the relay understands it.
struct DnsQuestion {
    std::string name;       // dotted text, labels joined by "."
    uint16_t qtype = 0;     // host order
    uint16_t qclass = 0;    // host order
    size_t querySize = 0;   // header and question: what a reply repeats
};

inline constexpr size_t kDnsHeaderSize = 12;
inline constexpr size_t kDnsMaxEncodedName = 1024;
inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeNs = 2;
inline constexpr uint16_t kDnsTypeCname = 5;
inline constexpr uint16_t kDnsTypeAaaa = 28;
inline constexpr uint16_t kDnsTypeOpt = 41;
inline constexpr uint16_t kDnsClassIn = 1;

// True when the header asks a standard query (QR 0, OPCODE 0) with exactly one
// question. A datagram shorter than the header is not a query at all.
bool IsSimpleDnsQuery(std::span<const uint8_t> datagram);

// Parses the question after the header. Refused (none): a name that is
// compressed, runs off its end or is too long, anything after QTYPE and QCLASS
// but one EDNS OPT record (which the relay treats as absent), a type other
// than A, NS, CNAME or AAAA, a class other than IN.
//
//   OPT record accepted after the question (ARCOUNT 1, nothing else)
//   +------+---------+-------------+----------+----------+---------+
//   | 0x00 | TYPE 41 | UDP size    | ext-RCODE| RDLEN n  | options |
//   | 1    | 2       | 2           | and flags| 2        | n       |
//   |      |         |             | 4        |          |         |
//   +------+---------+-------------+----------+----------+---------+
std::optional<DnsQuestion> ParseDnsQuestion(std::span<const uint8_t> datagram);

// The reply to a query (header and question only; ARCOUNT becomes 0): the
// query with QR set, and either one A record for the address (network
// order), or no record and RCODE 0 when `noData` (an AAAA question for a name
// that resolves), or, when there is no usable address, no answer and RCODE 4.
//
//   answer record appended after the question (16 bytes)
//   +--------+--------+--------+--------+----------+--------------+
//   | 0xC00C | TYPE 1 | CLASS 1| TTL 300| RDLEN 4  | address      |
//   | 2      | 2      | 2      | 4      | 2        | 4            |
//   +--------+--------+--------+--------+----------+--------------+
std::vector<uint8_t> BuildDnsReply(std::span<const uint8_t> query, uint32_t address, bool noData = false);

// An address that can go into an answer: neither 0.0.0.0 nor 255.255.255.255.
bool IsAnswerableAddress(uint32_t address);

}  // namespace quilo
