#include "gui/console_events.h"

#include <cstdio>

#include "core/console_messages.h"
#include "core/service_table.h"
#include "gui/console_records.h"

namespace quilo::console {
namespace {

std::string Format(const char* format, auto... args) {
    char line[1200];
    std::snprintf(line, sizeof line, format, args...);
    return line;
}

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace

std::vector<std::string> FormatConsoleRecord(const ConsoleRecord& record, uint32_t type) {
    return std::visit(
        Overload{
            [](const LogLineRecord& r) -> std::vector<std::string> { return {r.text}; },
            [](const NoticeRecord& r) -> std::vector<std::string> {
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
                    const unsigned percent =
                        stats.fileSize ? static_cast<unsigned>(100.0 * stats.bytes / stats.fileSize) : 0;
                    lines.push_back(Format("TFTP transfer #%u: %u of %u bytes (%u%%)", number, stats.bytes,
                                           stats.fileSize, percent));
                }
                return lines;
            },
            [](const LeaseListRecord& r) {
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
                if (type == kMsgSettingsImage || type == kMsgDhcpSettings) return {};
                return {Format("event %u (%zu bytes)", r.type, r.size)};
            },
        },
        record);
}

std::string RunningServiceNames(uint32_t mask) {
    std::string names;
    for (const auto& record : ServiceTable) {
        if (!(mask & record.maskBit)) continue;
        if (!names.empty()) names += " ";
        names += record.name;
    }
    return names.empty() ? "none" : names;
}

std::vector<std::string> FormatConsoleEvent(const ConsoleFrame& frame) {
    return FormatConsoleRecord(DecodeConsoleRecord(frame), frame.type);
}

}  // namespace quilo::console
