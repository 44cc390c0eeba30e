/*
 * Splits an RRQ or WRQ datagram into its opcode, file name, mode and option pairs, then settles
 * those options against the configured limits into a NegotiationResult that carries the OACK
 * bytes. ParseRequest walks the zero-terminated strings with ReadString from offset 2.
 * NegotiateOptions reads each value through OptionNumber and writes each accepted pair with
 * AppendPair. NegotiationLimitsOf supplies the settings that bound the negotiation. The calls
 * share no state: the parse result is simply passed on to the negotiation.
 */
#include "tftp/request_parser.h"

#include <algorithm>

#include <strings.h>

#include <climits>
#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "tftp/tftp_protocol.h"

namespace quilo::tftp {
namespace {

// Reads a zero-terminated string at pos; pos moves past its terminator (or to
// the end). Returns whether the terminator was found.
bool ReadString(std::span<const uint8_t> area, size_t& pos, std::string& out) {
    // out is cleared first, so a call at or past the end yields an empty string; this is how every
    // string after an unterminated one comes out empty.
    out.clear();
    if (pos >= area.size()) return false;
    const uint8_t* start = area.data() + pos;
    // The search is bounded by the bytes left, so a missing terminator never reads past the span.
    const void* zero = std::memchr(start, 0, area.size() - pos);
    if (!zero) {
        // Unterminated: the rest of the area becomes the string and pos jumps to the end.
        out.assign(reinterpret_cast<const char*>(start), area.size() - pos);
        pos = area.size();
        return false;
    }
    // Example: area "ab\0c" with pos 0 finds the zero at 2, gives "ab" and leaves pos at 3.
    size_t length = static_cast<const uint8_t*>(zero) - start;
    out.assign(reinterpret_cast<const char*>(start), length);
    pos += length + 1;
    return true;
}

// Names compare case-insensitively, so "BLKSIZE" matches "blksize".
bool NameIs(const std::string& name, const char* expected) { return ::strcasecmp(name.c_str(), expected) == 0; }

// Each pair is laid out as name, 0, value, 0, the OACK layout.
void AppendPair(std::vector<uint8_t>& oack, const std::string& name, const std::string& value) {
    oack.insert(oack.end(), name.begin(), name.end());
    oack.push_back(0);
    oack.insert(oack.end(), value.begin(), value.end());
    oack.push_back(0);
}

}  // namespace

ParsedRequest ParseRequest(std::span<const uint8_t> datagram) {
    ParsedRequest request;
    if (datagram.size() > kMaxRequest) datagram = datagram.first(kMaxRequest);
    // Under two bytes the opcode stays 0 and every string is empty.
    if (datagram.size() < 2) return request;
    request.opcode = ReadU16(datagram.data());
    size_t pos = 2;
    // The results are ignored: an unterminated name leaves pos at the end, so mode and options
    // come out empty.
    ReadString(datagram, pos, request.name);
    ReadString(datagram, pos, request.mode);
    while (pos < datagram.size()) {
        RequestOption option;
        if (!ReadString(datagram, pos, option.name)) break;
        // Consecutive zeros give an empty name; pos still moved one byte, so the loop advances.
        if (option.name.empty()) continue;
        // A name whose value is unterminated is dropped, and the list ends.
        if (!ReadString(datagram, pos, option.value)) break;
        request.options.push_back(std::move(option));
    }
    return request;
}

// Example: "1428abc" gives 1428, while "" or "-5" gives 0. Because number is 64-bit and checked
// after each digit, number*10+9 cannot overflow before the saturation test.
int32_t OptionNumber(const std::string& value) {
    int64_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') break;
        number = number * 10 + (c - '0');
        if (number > INT32_MAX) return INT32_MAX;
    }
    return static_cast<int32_t>(number);
}

NegotiationLimits NegotiationLimitsOf(const SettingsImage& settings) {
    NegotiationLimits limits;
    limits.optionNegotiation = settings.OptionNegotiation != 0;
    limits.tsizeOnly = settings.TsizeOnlyNegotiation != 0;
    limits.windowLimit = settings.TFTP_LimitNegotiatedWindowsize;
    limits.portOption = settings.TFTP_SupportForPortOption != 0;
    limits.tftpPort = settings.TFTP_Port;
    return limits;
}

NegotiationResult NegotiateOptions(const std::vector<RequestOption>& options, const NegotiationInput& input) {
    NegotiationResult result;
    result.timeoutSeconds = input.defaultTimeout;
    // For a write, the size stays 0 unless the client sends tsize.
    result.fileSize = input.isRead ? input.fileSize : 0;
    const NegotiationLimits& limits = input.limits;
    const bool tsizeOnly = limits.tsizeOnly;
    // With both switches off, nothing is accepted and oack stays empty.
    if (!limits.optionNegotiation && !tsizeOnly) return result;
    std::vector<uint8_t> pairs;
    // Holds pointers into options, which outlives this call.
    std::vector<const std::string*> seen;
    for (const auto& option : options) {
        // An option named twice counts once, as first given: an OACK naming
        // it twice, perhaps with two values, leaves the client guessing.
        if (std::any_of(seen.begin(), seen.end(), [&](const std::string* s) { return NameIs(option.name, s->c_str()); }))
            continue;
        seen.push_back(&option.name);
        const char* name = option.name.c_str();
        const char* value = option.value.c_str();
        LogLine(kLogPacket, "TFTP Inf: Option is <%s>", name);
        LogLine(kLogPacket, "TFTP Inf: Option <%s>: value <%s>", name, value);
        const int32_t number = OptionNumber(option.value);
        std::string answer;
        // In tsize-only mode blksize falls through to the final else and is dropped. Values below
        // 8 are not echoed at all. Values above 16384 are answered with 16384: a request of 65464
        // gets "16384".
        if (NameIs(option.name, "blksize") && !tsizeOnly) {
            if (number < 8) {
                LogLine(kLogThread, "TFTP Err: <%s> proposed by client %d, refused by server", name, number);
                continue;
            }
            if (number > static_cast<int32_t>(kMaxBlockSize)) {
                LogLine(kLogDetail, "TFTP Inf: <%s> proposed by client %d, reply with %d", name, number,
                        static_cast<int>(kMaxBlockSize));
                result.blockSize = kMaxBlockSize;
            } else {
                LogLine(kLogThread, "TFTP Inf: <%s> changed to <%s>", name, value);
                result.blockSize = static_cast<uint32_t>(number);
            }
            answer = std::to_string(result.blockSize);
        } else if (NameIs(option.name, "tsize")) {
            // For a read, the answer is the real file size whatever the client sent. For a write,
            // the client's value is echoed and its number kept as the expected size.
            if (input.isRead) {
                answer = std::to_string(input.fileSize);
            } else {
                answer = option.value;
                result.fileSize = static_cast<uint64_t>(number);
            }
            LogLine(kLogProtocol, "TFTP Inf: <%s> changed to <%u>", name, static_cast<unsigned>(result.fileSize));
        } else if (NameIs(option.name, "windowsize") && limits.windowLimit > 0 &&
                   !tsizeOnly) {
            // Example: the client asks 64 and the limit is 16, so the answer is "16" and
            // windowMinusOne is 15. A request of 0 is not echoed.
            if (number == 0) continue;
            const int32_t window = std::min(number, limits.windowLimit);
            answer = std::to_string(window);
            LogLine(kLogThread, "TFTP Inf: <%s> changed to <%s>", name, answer.c_str());
            result.windowMinusOne = static_cast<uint32_t>(window - 1);
            result.windowed = true;
        } else if (NameIs(option.name, "timeout") && !tsizeOnly) {
            // Out of 1..255 the option is dropped; in range, the client's own string is echoed.
            if (number < 1 || number > 255) continue;
            LogLine(kLogThread, "TFTP Inf: <%s> changed to <%s>", name, value);
            answer = option.value;
            result.timeoutSeconds = number;
        } else if (NameIs(option.name, "udpport") && limits.portOption) {
            // The answer is the local port of the transfer socket, and portOption keeps the
            // server's TFTP port; without a known port the option is dropped.
            if (input.transferPort < 0) continue;
            TraceLine("TFTP Inf: using udpport option --> %d", input.transferPort);
            answer = std::to_string(input.transferPort);
            result.portOption = limits.tftpPort;
        } else {
            // Unknown options, and known ones barred by the limits, are left out of the OACK.
            continue;
        }
        AppendPair(pairs, option.name, answer);
        ++result.accepted;
    }
    // Without any accepted pair, oack stays empty.
    if (result.accepted > 0) {
        // The first two bytes are zero-filled by resize, then overwritten with opcode 6.
        result.oack.resize(2);
        WriteU16(result.oack.data(), kOack);
        result.oack.insert(result.oack.end(), pairs.begin(), pairs.end());
    }
    return result;
}

}  // namespace quilo::tftp
