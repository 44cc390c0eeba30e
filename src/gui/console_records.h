#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/console_frame.h"

namespace quilo::console {

// Typed records of the service's events, decoded once from a frame. Every
// field is bounds-checked: a short or garbled payload gives empty or zero
// fields, never a read past its end. Texts are the bytes as sent (often not
// UTF-8: file names, syslog texts and DNS names come from the network).

struct LogLineRecord { std::string text; };
// Message box (2) or error box (3).
struct NoticeRecord { bool error = false; std::string text; };

struct TransferStats {
    uint32_t bytes = 0, recoveries = 0, fileSize = 0, state = 0;
    uint64_t startTime = 0;
};
struct TransferStartRecord {
    uint32_t number = 0;
    TransferStats stats;
    bool write = false;
    std::string peer;
    uint16_t port = 0;
    std::string file;
};
struct TransferEndRecord { uint32_t number = 0; TransferStats stats; };
struct TransferProgressRecord { std::vector<std::pair<uint32_t, TransferStats>> transfers; };

struct LeaseEntry {
    std::string address, hardware;
    uint64_t offered = 0, acknowledged = 0;
};
struct LeaseListRecord { uint32_t count = 0; std::vector<LeaseEntry> leases; };

struct SyslogRecord { std::string from, text; };
struct RunningServicesRecord { uint32_t mask = 0; };
struct InterfaceListRecord { std::vector<std::string> addresses; };
struct EndOfInitRecord {};
struct DnsRecord { std::string name, address; };
struct BinlRecord { std::string client, machine, text; };
struct PxeRecord { std::string client, hardware, server, file; };
// HTTP (116) and FTP (115) share a layout: client, file, text.
struct FileServiceRecord { bool ftp = false; std::string client, file, text; };
struct SntpRecord { std::string client; };
struct WorkingDirectoryRecord { std::string path; };
struct DirectoryContentRecord { std::vector<std::string> names; };
// Replies the event stream has no use for (settings images) and unknown types.
struct OtherRecord { uint32_t type = 0; size_t size = 0; };

using ConsoleRecord =
    std::variant<LogLineRecord, NoticeRecord, TransferStartRecord, TransferEndRecord, TransferProgressRecord,
                 LeaseListRecord, SyslogRecord, RunningServicesRecord, InterfaceListRecord, EndOfInitRecord,
                 DnsRecord, BinlRecord, PxeRecord, FileServiceRecord, SntpRecord, WorkingDirectoryRecord,
                 DirectoryContentRecord, OtherRecord>;

ConsoleRecord DecodeConsoleRecord(const ConsoleFrame& frame);

const char* TransferStateName(uint32_t state);

}  // namespace quilo::console
