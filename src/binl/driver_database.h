#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/inf_file.h"

namespace quilo::binl {

// The driver database "_QUILO_/QuiloBINL.dat" of a head, little-endian:
//   | offset | size | field                                                   |
//   |      0 |   11 | "QUILO_BINL" and a zero byte                            |
//   |     11 |    4 | format version, 3                                       |
//   |     15 |    4 | offset of the first record, 520                         |
//   |     19 |    4 | number of records                                       |
//   |     23 |    4 | fingerprint of the sources                              |
//   |     27 |    4 | 1 when a record came from the extra driver folder       |
//   |     97 |   26 | platform name ("NTx86", "NTia64", "NTamd64", ...)       |
//   |    123 |   70 | product name                                            |
//   |    195 |   32 | OS version "%d.%d"                                      |
//   |    227 |   45 | localization                                            |
//   |    274 |   35 | service pack number                                     |
//   |    311 |   70 | driver version (DriverVer of BIOSINFO.INF)              |
//   |    381 |   35 | computer name at build time                             |
//   |    416 |    1 | 1 when just built (NWA_PXE heads)                       |
//   |    520 |    … | records                                                 |
// Texts are zero-padded in their fields. A record:
//   | offset | size | field                                                   |
//   |      0 |    2 | record length, this field included                      |
//   |      2 |    2 | PCI vendor id                                           |
//   |      4 |    2 | PCI device id                                           |
//   |      6 |    4 | PCI subsystem id (0 when the hardware id has none)      |
//   |     10 |  n+1 | service name, zero-terminated                           |
//   |   11+n |  m+1 | driver file name, zero-terminated                       |
inline constexpr uint32_t kDatabaseVersion = 3;
inline constexpr size_t kHeaderSize = 520;
inline constexpr size_t kMaxDatabaseBytes = 2000000;
inline constexpr size_t kRecordAreaLimit = 1999900;  // records stop once the write position passes this
inline constexpr size_t kMaxInfRecords = 150;
inline constexpr size_t kMaxNameField = 100;  // service and driver names, terminator included

struct DatabaseHeader {
    uint32_t version = kDatabaseVersion;
    uint32_t firstRecord = kHeaderSize;
    uint32_t recordCount = 0;
    uint32_t fingerprint = 0;
    uint32_t fromExtraFolder = 0;
    std::string platform, product, osVersion, localization, servicePack, driverVersion, computerName;
    uint8_t justBuilt = 0;
};

// The 520 header bytes, and back; reading needs the magic and 520 bytes.
std::string ComposeHeader(const DatabaseHeader& header);
std::optional<DatabaseHeader> ReadHeader(std::span<const uint8_t> bytes);

enum class RisPlatform { kX86, kIa64, kAmd64 };

struct DriverRecord {
    uint16_t vendor = 0;
    uint16_t device = 0;
    uint32_t subsystem = 0;
    std::string service;
    std::string driver;
};

struct PciHardwareId {
    uint16_t vendor = 0;
    uint16_t device = 0;
    uint32_t subsystem = 0;
};
// "PCI\VEN_v&DEV_d[&SUBSYS_s]..." with 1 to 4 hex digits for v and d, 1 to 8
// for s, the literal parts without regard to case; none otherwise.
std::optional<PciHardwareId> ParsePciHardwareId(std::string_view text);

// A driver name taken from an INF becomes a file name in the head: it must be
// a plain name (no "\", "/", ":", "..", control bytes), 1 to 99 bytes.
bool IsPlainDriverName(std::string_view name);

// The decoration of a [Manufacturer] line chosen for the platform and OS
// version; "" for the undecorated models section, none to skip the line.
// `shownPath` names the INF in the warnings about decorations with product
// type or suite mask.
std::optional<std::string> ChooseDecoration(std::span<const std::string> decorations, int major, int minor,
                                            RisPlatform platform, std::string_view shownPath);

// Reads the records of a network-class INF for the OS version and platform
// into `records` (distinct vendor/device pairs, the first wins). 0, or -5
// when the INF lists more than 150 pairs (logged, naming the INF).
int ParseNetInf(const InfFile& inf, std::string_view shownPath, int major, int minor, RisPlatform platform,
                std::vector<DriverRecord>& records);

// Appends a record to a database image.
void AppendRecord(std::string& image, const DriverRecord& record);

// The record walk of a loaded database: records in order, at most the
// header's count and never past the loaded size; a record shorter than 12
// bytes, running past the end or whose strings do not end inside it ends the
// walk. `visit` returns false to stop; so does `running`.
void WalkRecords(std::span<const uint8_t> database, const std::function<bool(const DriverRecord&)>& visit,
                 const std::function<bool()>& running = {});
std::optional<DriverRecord> FindDriverRecord(std::span<const uint8_t> database, uint16_t vendor, uint16_t device,
                                             const std::function<bool()>& running = {});

// Builds or refreshes the driver database of the WIA_RIS head `headRelative`
// ("WIA_RIS/<head>") under the root, with its answer file. 0, or -1 / -5 on
// failure (logged). A head whose sources gave no record gets no database.
int BuildRisDatabase(const std::string& root, std::string_view headRelative, const std::string& computerName);

}  // namespace quilo::binl
