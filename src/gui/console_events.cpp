#include "gui/console_events.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

#include "core/console_messages.h"
#include "core/log.h"
#include "core/local_addresses.h"
#include "core/service_table.h"
#include "platform/net_interfaces.h"

namespace quilo::console {
namespace {

using Bytes = std::span<const uint8_t>;

// Zero-terminated text in a fixed field; empty when the field lies outside.
std::string Text(Bytes data, size_t offset, size_t size) {
    if (offset >= data.size()) return {};
    size = std::min(size, data.size() - offset);
    const char* begin = reinterpret_cast<const char*>(data.data() + offset);
    return std::string(begin, strnlen(begin, size));
}

uint32_t U32(Bytes data, size_t offset) {
    uint32_t value = 0;
    if (offset + 4 <= data.size()) std::memcpy(&value, data.data() + offset, 4);
    return value;
}

uint64_t U64(Bytes data, size_t offset) {
    uint64_t value = 0;
    if (offset + 8 <= data.size()) std::memcpy(&value, data.data() + offset, 8);
    return value;
}

std::string Format(const char* format, auto... args) {
    char line[1200];
    std::snprintf(line, sizeof line, format, args...);
    return line;
}

// TFTP statistics, nine words: list size, bytes moved, recoveries, file size,
// start time twice (64-bit each), state.
struct TransferStatistics {
    uint32_t bytes, recoveries, fileSize, state;
};

TransferStatistics Statistics(Bytes data, size_t offset) {
    return {U32(data, offset + 4), U32(data, offset + 8), U32(data, offset + 12), U32(data, offset + 32)};
}

const char* StateName(uint32_t state) {
    switch (state) {
        case 0: return "running";
        case 1: return "succeeded";
        case 2: return "cancelled";
        case 3: return "failed";
    }
    return "unknown";
}

std::string TransferStarted(Bytes data) {
    // number, statistics (36), opcode, peer address (family, port BE, IPv4, zero), file name (260)
    const uint32_t number = U32(data, 0);
    const auto stats = Statistics(data, 4);
    const uint32_t opcode = U32(data, 40);
    uint16_t port = 0;
    if (data.size() >= 48) port = static_cast<uint16_t>(data[46] << 8 | data[47]);
    const std::string peer = DottedAddress(U32(data, 48));
    return Format("TFTP transfer #%u started: %s \"%s\" %s %s:%u, %u bytes", number,
                  opcode == 2 ? "write" : "read", Text(data, 60, 260).c_str(), opcode == 2 ? "from" : "to",
                  peer.c_str(), port, stats.fileSize);
}

std::string TransferEnded(Bytes data) {
    const auto stats = Statistics(data, 4);
    return Format("TFTP transfer #%u %s: %u of %u bytes, %u recoveries", U32(data, 0), StateName(stats.state),
                  stats.bytes, stats.fileSize, stats.recoveries);
}

std::vector<std::string> TransferProgress(Bytes data) {
    std::vector<std::string> lines;
    const uint32_t count = U32(data, 0);
    for (uint32_t i = 0; i < count && 12 + (i + 1) * 40 <= data.size(); ++i) {
        const size_t at = 12 + i * 40;
        const auto stats = Statistics(data, at + 4);
        // In integers: bytes can exceed the announced size many times over,
        // and a percentage past the range of unsigned must not wrap.
        const uint64_t percent = stats.fileSize ? uint64_t{stats.bytes} * 100 / stats.fileSize : 0;
        lines.push_back(Format("TFTP transfer #%u: %u of %u bytes (%" PRIu64 "%%)", U32(data, at), stats.bytes,
                               stats.fileSize, percent));
    }
    return lines;
}

std::vector<std::string> LeaseList(Bytes data) {
    constexpr size_t kRecord = 59;
    const uint32_t count = U32(data, 0);
    std::vector<std::string> lines{Format("DHCP leases: %u", count)};
    for (uint32_t i = 0; i < count && 4 + (i + 1) * kRecord <= data.size(); ++i) {
        const size_t at = 4 + i * kRecord;
        lines.push_back(Format("  %-15s %-26s %s", Text(data, at, 16).c_str(), Text(data, at + 16, 27).c_str(),
                               U64(data, at + 51) ? "acknowledged" : "offered"));
    }
    return lines;
}

// A time of the lease table as local date and time; "-" for none.
std::string LeaseTime(uint64_t seconds) {
    if (seconds == 0 || seconds == 0x66666666 || seconds > 4102444800ull) return "-";
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!::localtime_r(&t, &local)) return "-";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

std::vector<std::string> FormatLeaseTable(std::span<const uint8_t> payload) {
    constexpr size_t kRecord = 59;
    Bytes data(payload.data(), payload.size());
    std::vector<std::string> lines;
    if (data.size() < 4) return lines;
    const uint32_t count = U32(data, 0);
    lines.push_back(Format("%-15s  %-27s  %-12s  %-19s  %s", "address", "hardware address", "state", "offered",
                           "acknowledged"));
    for (uint32_t i = 0; i < count && 4 + (i + 1) * kRecord <= data.size(); ++i) {
        const size_t at = 4 + i * kRecord;
        const std::string owner = Text(data, at + 16, 27);
        const uint64_t offered = U64(data, at + 43);
        const uint64_t start = U64(data, at + 51);
        // A probed address that answered is kept under the owner "-".
        const char* state = owner == "-" || start == 0x66666666 ? "held" : start ? "acknowledged" : "offered";
        lines.push_back(Format("%-15s  %-27s  %-12s  %-19s  %s", Text(data, at, 16).c_str(), owner.c_str(), state,
                               LeaseTime(offered).c_str(), LeaseTime(start).c_str()));
    }
    lines.push_back(Format("%u lease%s", count, count == 1 ? "" : "s"));
    return lines;
}

namespace {

std::string InterfaceList(Bytes data) {
    std::string line = "IP interfaces:";
    const uint32_t count = std::min<uint32_t>(U32(data, 0), kMaxLocalAddresses);
    for (uint32_t i = 0; i < count && 4 + (i + 1) * 8 <= data.size(); ++i) line += " " + DottedAddress(U32(data, 4 + i * 8));
    if (count == 0) line += " none";
    return line;
}

}  // namespace

std::string RunningServiceNames(uint32_t mask) {
    std::string names;
    for (const auto& record : ServiceTable) {
        if (!(mask & record.maskBit)) continue;
        if (!names.empty()) names += " ";
        names += record.name;
    }
    return names.empty() ? "none" : names;
}

namespace {

std::vector<std::string> FormatEvent(const ConsoleFrame& frame) {
    const Bytes data(frame.payload);
    switch (frame.type) {
        case kMsgLogLine: return {Text(data, 0, data.size())};
        case kMsgMessageBox: return {"message: " + Text(data, 0, data.size())};
        case kMsgErrorBox: return {"error: " + Text(data, 0, data.size())};
        case kMsgTftpTransferStart: return {TransferStarted(data)};
        case kMsgTftpTransferEnd: return {TransferEnded(data)};
        case kMsgTftpStatistics: return TransferProgress(data);
        case kMsgDhcpLeaseList: return LeaseList(data);
        case kMsgSyslog: return {"SYSLOG " + Text(data, 0, 16) + ": " + Text(data, 16, data.size())};
        case kMsgRunningServices: return {"running services: " + RunningServiceNames(U32(data, 0))};
        case kMsgInterfaceList: return {InterfaceList(data)};
        case kMsgEndOfInit: return {"services started"};
        case kMsgDnsAnswer: return {"DNS " + Text(data, 0, 1025) + " = " + Text(data, 1025, 16)};
        case kMsgBinlRecord: return {"BINL " + Text(data, 0, 16) + " " + Text(data, 16, 40) + ": " + Text(data, 56, 500)};
        case kMsgProxyDhcpRecord:
            return {"PXE " + Text(data, 0, 16) + " " + Text(data, 16, 27) + " server " + Text(data, 43, 16) + " file " +
                    Text(data, 59, 129)};
        case kMsgFtpRecord: return {"FTP " + Text(data, 0, 16) + " " + Text(data, 276, 400) + " " + Text(data, 16, 260)};
        case kMsgHttpRecord:
            return {"HTTP " + Text(data, 0, 16) + " " + Text(data, 16, 260) + " " + Text(data, 276, 400)};
        case kMsgSntpClient: return {"SNTP client " + Text(data, 0, 16)};
        case kMsgSettingsImage:
        case kMsgDhcpSettings:
        case kMsgWorkingDirectory:
        case kMsgDirectoryContent: return {};
    }
    return {Format("event %u (%zu bytes)", frame.type, frame.payload.size())};
}

}  // namespace

std::vector<std::string> FormatConsoleEvent(const ConsoleFrame& frame) {
    // The lines go to the administrator's terminal: whatever a client managed
    // to put into an event must not arrive there as control bytes.
    std::vector<std::string> lines = FormatEvent(frame);
    for (auto& line : lines) line = PrintableText(line);
    return lines;
}

}  // namespace quilo::console
