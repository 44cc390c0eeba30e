/*
 * Turns the service's events into readable text lines. A frame goes to DecodeConsoleRecord, which
 * yields a typed record. FormatConsoleRecord visits that record with one lambda per record type,
 * and each lambda builds zero or more lines through Format. FormatConsoleEvent then passes every
 * line through PrintableText. FormatLeaseTable decodes a lease-list payload by itself and lays it
 * out as fixed-width columns, with a heading line and a count line at the end.
 */
#include "gui/console_events.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "core/console_messages.h"
#include "core/log.h"
#include "core/service_table.h"
#include "gui/console_records.h"

namespace quilo::console {
namespace {

// printf-style formatting into a string. snprintf cuts anything longer than 1199 characters and
// always ends the buffer with a zero, so a long file name or peer text shortens the line instead
// of overrunning it.
std::string Format(const char* format, auto... args) {
    char line[1200];
    std::snprintf(line, sizeof line, format, args...);
    return line;
}

// Merges several lambdas into one callable, so std::visit calls the lambda whose parameter matches
// the record type held in the variant.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 14).
template <class... F>
Overload(F...) -> Overload<F...>;

// A time of the lease table as local date and time; "-" for none.
std::string LeaseTime(uint64_t seconds) {
    // Prints "-" for zero, for the value 0x66666666 and for any value above the upper bound. Only
    // the times in between are converted.
    if (seconds == 0 || seconds == 0x66666666 || seconds > 4102444800ull) return "-";
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    // localtime_r fills the caller's tm instead of a shared static one, so calls from different
    // threads do not overwrite each other's result.
    if (!::localtime_r(&t, &local)) return "-";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

std::vector<std::string> FormatLeaseTable(std::span<const uint8_t> payload) {
    std::vector<std::string> lines;
    // Without the four-byte count there is nothing to show, so the result is empty and has no
    // heading either.
    if (payload.size() < 4) return lines;
    // The decoder always returns a LeaseListRecord for kMsgDhcpLeaseList, so std::get matches. The
    // payload is copied into a frame only to reuse that decoder.
    const auto record = std::get<LeaseListRecord>(
        DecodeConsoleRecord({kMsgDhcpLeaseList, std::vector<uint8_t>(payload.begin(), payload.end())}));
    lines.push_back(Format("%-15s  %-27s  %-12s  %-19s  %s", "address", "hardware address", "state", "offered",
                           "acknowledged"));
    // Gives one row per lease that fits completely in the payload.
    for (const auto& lease : record.leases) {
        // A probed address that answered is kept under the owner "-".
        const char* state = lease.hardware == "-" || lease.acknowledged == 0x66666666 ? "held"
                            : lease.acknowledged                                       ? "acknowledged"
                                                                                       : "offered";
        lines.push_back(Format("%-15s  %-27s  %-12s  %-19s  %s", lease.address.c_str(), lease.hardware.c_str(), state,
                               LeaseTime(lease.offered).c_str(), LeaseTime(lease.acknowledged).c_str()));
    }
    // The footer uses the count the service announced, not the number of rows printed. A count of
    // 5 over a payload holding two entries prints two rows and "5 leases".
    lines.push_back(Format("%u lease%s", record.count, record.count == 1 ? "" : "s"));
    return lines;
}

std::vector<std::string> FormatConsoleRecord(const ConsoleRecord& record, uint32_t type) {
    return std::visit(
        Overload{
            [](const LogLineRecord& r) -> std::vector<std::string> { return {r.text}; },
            [](const NoticeRecord& r) -> std::vector<std::string> {
                // There is no separate error channel here: an error box becomes a line starting
                // with "error: ", and a message box a line starting with "message: ".
                return {(r.error ? "error: " : "message: ") + r.text};
            },
            [](const TransferStartRecord& r) -> std::vector<std::string> {
                return {Format("TFTP transfer #%u started: %s \"%s\" %s %s:%u, %u bytes", r.number,
                               r.write ? "write" : "read", r.file.c_str(), r.write ? "from" : "to", r.peer.c_str(),
                               r.port, r.stats.fileSize)};
            },
            [](const TransferEndRecord& r) -> std::vector<std::string> {
                return {Format("TFTP transfer #%u %s: %u of %u bytes, %u recoveries", r.number,
                               TransferStateName(r.stats.state), r.stats.bytes, r.stats.fileSize,
                               r.stats.recoveries)};
            },
            [](const TransferProgressRecord& r) {
                std::vector<std::string> lines;
                for (const auto& [number, stats] : r.transfers) {
                    // In integers: bytes can exceed the announced size many times over,
                    // and a percentage past the range of unsigned must not wrap.
                    const uint64_t percent = stats.fileSize ? uint64_t{stats.bytes} * 100 / stats.fileSize : 0;
                    lines.push_back(Format("TFTP transfer #%u: %u of %u bytes (%" PRIu64 "%%)", number, stats.bytes,
                                           stats.fileSize, percent));
                }
                return lines;
            },
            [](const LeaseListRecord& r) {
                // A shorter form than FormatLeaseTable. Any nonzero acknowledge time counts as
                // acknowledged here.
                std::vector<std::string> lines{Format("DHCP leases: %u", r.count)};
                for (const auto& lease : r.leases)
                    lines.push_back(Format("  %-15s %-26s %s", lease.address.c_str(), lease.hardware.c_str(),
                                           lease.acknowledged ? "acknowledged" : "offered"));
                return lines;
            },
            [](const SyslogRecord& r) -> std::vector<std::string> { return {"SYSLOG " + r.from + ": " + r.text}; },
            [](const RunningServicesRecord& r) -> std::vector<std::string> {
                return {"running services: " + RunningServiceNames(r.mask)};
            },
            [](const InterfaceListRecord& r) -> std::vector<std::string> {
                std::string line = "IP interfaces:";
                for (const auto& address : r.addresses) line += " " + address;
                if (r.addresses.empty()) line += " none";
                return {line};
            },
            [](const EndOfInitRecord&) -> std::vector<std::string> { return {"services started"}; },
            [](const DnsRecord& r) -> std::vector<std::string> { return {"DNS " + r.name + " = " + r.address}; },
            [](const BinlRecord& r) -> std::vector<std::string> {
                return {"BINL " + r.client + " " + r.machine + ": " + r.text};
            },
            [](const PxeRecord& r) -> std::vector<std::string> {
                return {"PXE " + r.client + " " + r.hardware + " server " + r.server + " file " + r.file};
            },
            [](const FileServiceRecord& r) -> std::vector<std::string> {
                if (r.ftp) return {"FTP " + r.client + " " + r.text + " " + r.file};
                return {"HTTP " + r.client + " " + r.file + " " + r.text};
            },
            [](const SntpRecord& r) -> std::vector<std::string> { return {"SNTP client " + r.client}; },
            [](const WorkingDirectoryRecord&) -> std::vector<std::string> { return {}; },
            [](const DirectoryContentRecord&) -> std::vector<std::string> { return {}; },
            [type](const OtherRecord& r) -> std::vector<std::string> {
                // The type checked is the frame's type passed in by the caller. Settings-image and
                // DHCP-settings replies give no lines, and any other unknown type gives one line
                // with its number and payload size.
                if (type == kMsgSettingsImage || type == kMsgDhcpSettings) return {};
                return {Format("event %u (%zu bytes)", r.type, r.size)};
            },
        },
        record);
}

std::string RunningServiceNames(uint32_t mask) {
    std::string names;
    // Names follow the order of ServiceTable. Mask bits that no record claims are ignored.
    for (const auto& record : ServiceTable) {
        if (!(mask & record.maskBit)) continue;
        if (!names.empty()) names += " ";
        names += record.name;
    }
    // An empty result shows as "none", so a mask of 0 never prints an empty list.
    return names.empty() ? "none" : names;
}

std::vector<std::string> FormatConsoleEvent(const ConsoleFrame& frame) {
    // The lines go to the administrator's terminal: whatever a client managed
    // to put into an event must not arrive there as control bytes.
    std::vector<std::string> lines = FormatConsoleRecord(DecodeConsoleRecord(frame), frame.type);
    // This cleans every line, including the fixed text around the fields, after formatting.
    for (auto& line : lines) line = PrintableText(line);
    return lines;
}

}  // namespace quilo::console
