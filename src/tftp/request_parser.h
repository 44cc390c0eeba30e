#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/settings.h"

namespace quilo::tftp {

struct RequestOption {
    std::string name;
    std::string value;
};

// The strings of an RRQ or WRQ as the datagram holds them. A string that is
// not terminated runs to the end of the datagram, as in a zero-filled
// receive buffer; the strings after it are then empty.
struct ParsedRequest {
    uint16_t opcode = 0;  // 0 when the datagram is shorter than an opcode
    std::string name;
    std::string mode;
    std::vector<RequestOption> options;
};

// Splits a request datagram (at most 516 bytes are looked at). Option pairs
// are read up to the end of the datagram; empty strings between pairs are
// skipped and a pair whose value is not terminated ends the list.
ParsedRequest ParseRequest(std::span<const uint8_t> datagram);

// Leading decimal digits of an option value, saturated at INT32_MAX; none gives 0.
int32_t OptionNumber(const std::string& value);

// The settings that bound what a client may negotiate.
struct NegotiationLimits {
    bool optionNegotiation = true;  // OptionNegotiation
    bool tsizeOnly = false;         // TsizeOnlyNegotiation
    int32_t windowLimit = 16;       // TFTP_LimitNegotiatedWindowsize; 0 refuses "windowsize"
    bool portOption = false;        // TFTP_SupportForPortOption
    int tftpPort = 69;              // TFTP_Port, answered for "udpport"
};
NegotiationLimits NegotiationLimitsOf(const SettingsImage& settings);

// What the options of a request settle.
struct NegotiationInput {
    bool isRead = true;
    uint64_t fileSize = 0;       // of the opened file, for a read
    int transferPort = -1;       // local port of the transfer socket, -1 if unknown
    int defaultTimeout = 3;
    NegotiationLimits limits;
};

struct NegotiationResult {
    int accepted = 0;
    uint32_t blockSize = 512;
    int timeoutSeconds = 3;
    uint32_t windowMinusOne = 0;
    bool windowed = false;
    int portOption = 0;
    uint64_t fileSize = 0;
    std::vector<uint8_t> oack;  // opcode 6 and the accepted pairs, when any
};

// Negotiates blksize, tsize, timeout, windowsize and udpport within the
// input's limits; accepted options are echoed under the client's spelling, in the
// client's order. Logs each option as it goes.
NegotiationResult NegotiateOptions(const std::vector<RequestOption>& options, const NegotiationInput& input);

}  // namespace quilo::tftp
