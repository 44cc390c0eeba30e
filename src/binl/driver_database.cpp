/*
 * Builds and reads QuiloBINL.dat, a table per Windows head that maps PCI vendor and device IDs to
 * a network service name and a driver file. BuildRisDatabase finds the platform directory and
 * fingerprints the INF sources, then stops early when the stored header already matches. Otherwise
 * it takes header text from PRODSPEC.INI and BIOSINFO.INF. AddDirectory then sends each INF
 * through ParseNetInf, which uses ChooseDecoration and ReadModel, and AppendRecord packs the
 * records behind a fixed-size header made by ComposeHeader. WalkRecords and FindDriverRecord read
 * the image back and check every length before use.
 */
#include "binl/driver_database.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "archive/cabinet.h"
#include "binl/answer_file.h"
#include "binl/fingerprint.h"
#include "binl/root_files.h"
#include "binl/windows_names.h"
#include "core/log.h"
#include "platform/confined_open.h"

namespace quilo::binl {
namespace {

// sizeof kMagic is 11, so ComposeHeader copies the terminator too and ReadHeader compares it. The
// numeric fields therefore start at offset 11.
constexpr char kMagic[] = "QUILO_BINL";  // with its zero byte: 11 bytes
// Besides the Net class, an INF counts only when its Version ClassGUID equals this text, compared
// without regard to case.
constexpr const char* kNetClassGuid = "{4d36e972-e325-11ce-bfc1-08002be10318}";
// Relative to the head; FindWindowsName resolves its on-disk spelling.
constexpr const char* kExtraFolder = "$OEM$/$1/Drivers/NIC";

// Writes little-endian into bytes that must already exist; ComposeHeader sizes the string first.
void PutU32(std::string& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(value >> (8 * i));
}
uint32_t GetU32(std::span<const uint8_t> in, size_t at) {
    // The top byte is cast to uint32_t before the shift by 24, so the shift does not reach the
    // sign bit of an int. The lower bytes promote to int and fit.
    return in[at] | (in[at + 1] << 8) | (in[at + 2] << 16) | (static_cast<uint32_t>(in[at + 3]) << 24);
}
uint16_t GetU16(std::span<const uint8_t> in, size_t at) { return static_cast<uint16_t>(in[at] | (in[at + 1] << 8)); }

// A text into its zero-padded field, cut to leave the terminator.
void PutText(std::string& out, size_t at, size_t size, std::string_view text) {
    // At most size - 1 bytes are copied into the zero-filled header, so the field's last byte
    // stays zero. The 35-byte computer name field holds at most 34 characters.
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out.data() + at, text.data(), n);
}
std::string GetText(std::span<const uint8_t> in, size_t at, size_t size) {
    const char* begin = reinterpret_cast<const char*>(in.data() + at);
    // strnlen is bounded by the field size, so a field without a terminator yields size bytes and
    // the read stays inside the field.
    return std::string(begin, strnlen(begin, size));
}

struct TextField {
    std::string DatabaseHeader::*member;
    size_t offset, size;
};
// Offset and size of each text field in the header. The computer name covers bytes 381 to 415 and
// ends right before the justBuilt byte at 416.
constexpr TextField kTextFields[] = {
    {&DatabaseHeader::platform, 97, 26},     {&DatabaseHeader::product, 123, 70},
    {&DatabaseHeader::osVersion, 195, 32},   {&DatabaseHeader::localization, 227, 45},
    {&DatabaseHeader::servicePack, 274, 35}, {&DatabaseHeader::driverVersion, 311, 70},
    {&DatabaseHeader::computerName, 381, 35},
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}
bool ContainsNoCase(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (size_t i = 0; i + part.size() <= text.size(); ++i)
        if (EqualNoCase(text.substr(i, part.size()), part)) return true;
    return false;
}
bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && EqualNoCase(text.substr(text.size() - suffix.size()), suffix);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to maxDigits hex digits at text[at], not followed by another one.
std::optional<uint32_t> ReadHex(std::string_view text, size_t& at, size_t maxDigits) {
    uint32_t value = 0;
    size_t digits = 0;
    while (at < text.size() && HexDigit(text[at]) >= 0) {
        // More hex digits than allowed fail the whole read instead of stopping early, so
        // "VEN_12345" is rejected rather than read as 0x1234.
        if (++digits > maxDigits) return std::nullopt;
        value = value << 4 | static_cast<uint32_t>(HexDigit(text[at++]));
    }
    // No digit at all is also a failure.
    if (digits == 0) return std::nullopt;
    return value;
}

const char* PlatformSuffix(RisPlatform platform) {
    switch (platform) {
        case RisPlatform::kIa64: return "NTia64";
        case RisPlatform::kAmd64: return "NTamd64";
        // kX86 and any other value map to the x86 suffix.
        default: return "NTx86";
    }
}

// The platform a decoration names, found anywhere in it; none when it names none.
std::optional<RisPlatform> DecorationPlatform(std::string_view decoration) {
    // The checks run in this order and the first platform found in the text wins.
    if (ContainsNoCase(decoration, "amd64")) return RisPlatform::kAmd64;
    if (ContainsNoCase(decoration, "ia64")) return RisPlatform::kIa64;
    if (ContainsNoCase(decoration, "x86")) return RisPlatform::kX86;
    return std::nullopt;
}

std::vector<std::string_view> SplitDots(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

std::optional<int> Number(std::string_view text) {
    // At most six digits keeps the value at or below 999999, well inside int; an empty or
    // non-digit text gives none.
    if (text.empty() || text.size() > 6) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The first of the sections that exists, none when none does.
std::optional<std::string> FirstSection(const InfFile& inf, std::initializer_list<std::string> names) {
    // The order of the names is the order of preference.
    for (const std::string& name : names)
        if (inf.HasSection(name)) return name;
    return std::nullopt;
}

// Driver file of an install section: "CopyFiles = @name" names it, else the
// first field of the first line of the file-list section it names.
std::string DriverFileOf(const InfFile& inf, const std::string& installSection) {
    const auto copyFiles = inf.Value(installSection, "CopyFiles");
    if (!copyFiles) return {};
    // "@name" names the file directly; the '@' is dropped.
    if (!copyFiles->empty() && (*copyFiles)[0] == '@') return copyFiles->substr(1);
    if (!inf.FindLine(*copyFiles)) return {};
    // Otherwise the value names a file-list section, and field 1 of its first line is the file. A
    // missing section yields an empty name, which IsPlainDriverName rejects later.
    return inf.Field(*copyFiles, 0, 1);
}

bool IsPlainName(std::string_view name) {
    // Rejects empty names, names of kMaxNameField bytes or more, and names holding any control
    // character or DEL.
    if (name.empty() || name.size() >= kMaxNameField) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// One model line into a record; none when any part is missing.
std::optional<DriverRecord> ReadModel(const InfFile& inf, const std::string& models, size_t line,
                                      RisPlatform platform) {
    // On a model line, field 1 is the install section and field 2 the hardware ID.
    const std::string& install = inf.Field(models, line, 1);
    const auto id = ParsePciHardwareId(inf.Field(models, line, 2));
    if (install.empty() || !id) return std::nullopt;
    const std::string suffix = PlatformSuffix(platform);
    // For install "X" on amd64 the sections tried are "X.NTamd64", "X.NT" and then "X".
    const auto section = FirstSection(inf, {install + "." + suffix, install + ".NT", install});
    if (!section) return std::nullopt;
    const auto busType = inf.Value(*section, "BusType");
    // BusType must be present and exactly the text "5"; otherwise the model gives no record.
    if (!busType || *busType != "5") return std::nullopt;
    DriverRecord record{id->vendor, id->device, id->subsystem, {}, DriverFileOf(inf, *section)};
    const auto services =
        FirstSection(inf, {install + "." + suffix + ".Services", install + ".NT.Services", install + ".Services"});
    // The services section must exist and have a first line, whose field 1 becomes the service
    // name.
    if (!services || !inf.FindLine(*services)) return std::nullopt;
    record.service = inf.Field(*services, 0, 1);
    // A model without CopyFiles has an empty driver name and is dropped here.
    if (!IsPlainDriverName(record.driver) || !IsPlainName(record.service)) return std::nullopt;
    return record;
}

// Files of a directory below the root whose names end in `suffix`, sorted
// without regard to case as NTFS lists them.
std::vector<std::string> ListFiles(const std::string& root, const std::string& directory, std::string_view suffix) {
    std::vector<std::string> names;
    UniqueFd fd = OpenBeneath(root, directory, O_RDONLY | O_DIRECTORY);
    if (!fd) return names;
    // fdopendir takes over the descriptor only on success. On failure the UniqueFd still owns and
    // closes it, and on success it is released so that closedir alone closes it.
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return names;
    fd.release();
    while (dirent* entry = ::readdir(dir)) {
        // The suffix is compared without case, so "NET.INF" matches ".inf".
        if (!EndsWithNoCase(entry->d_name, suffix)) continue;
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW makes a symbolic link report itself rather than its target, so links
        // are skipped along with directories.
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int order = ::strcasecmp(a.c_str(), b.c_str());
        // Names equal apart from case fall back to byte order, so "A.inf" and "a.inf" always come
        // out in the same order.
        return order != 0 ? order < 0 : a < b;
    });
    return names;
}

// Folds every "*.inf" and "*.in_" entry of the directory into the fingerprint.
uint32_t FoldSources(const std::string& root, const std::string& directory, uint32_t fingerprint) {
    UniqueFd fd = OpenBeneath(root, directory, O_RDONLY | O_DIRECTORY);
    if (!fd) return fingerprint;
    // The sorted ".inf" names are folded first and the sorted ".in_" names after them, so
    // unchanged directory contents fold in the same order every time.
    for (const char* suffix : {".inf", ".in_"})
        for (const std::string& name : ListFiles(root, directory, suffix))
            if (auto record = ReadEntryRecord(fd.get(), name.c_str()))
                fingerprint = FoldEntry(fingerprint, *record, name);
    return fingerprint;
}

struct Platform {
    std::string directory;  // "AMD64", "IA64" or "I386" as found on disk
    RisPlatform platform;
    const char* name;       // "AMD64", "IA64", "I386"
};

std::optional<Platform> FindPlatform(const std::string& root, const std::string& head) {
    const std::pair<const char*, RisPlatform> candidates[] = {
        {"AMD64", RisPlatform::kAmd64}, {"IA64", RisPlatform::kIa64}, {"I386", RisPlatform::kX86}};
    // When more than one platform directory exists, the first in this list that resolves to a
    // directory is used.
    for (const auto& [name, platform] : candidates) {
        auto found = FindWindowsName(root, head + "/" + name);
        if (!found) continue;
        auto info = StatEntry(root, *found);
        // directory keeps the spelling found on disk, and name keeps the fixed upper-case form.
        if (info && S_ISDIR(info->st_mode)) return Platform{*found, platform, name};
    }
    return std::nullopt;
}

// Reads an INF (or ini) file below the root; none when it is missing or too large.
std::optional<InfFile> LoadInf(const std::string& root, const std::string& relative) {
    auto bytes = ReadFile(root, relative, InfFile::kMaxInfSize);
    if (!bytes) return std::nullopt;
    return InfFile::Parse(*bytes);
}

std::optional<InfFile> LoadPackedInf(const std::string& root, const std::string& relative) {
    auto packed = ReadFile(root, relative, InfFile::kMaxInfSize);
    if (!packed) return std::nullopt;
    // The cap applies both to the packed file and to the expanded text.
    auto text = ExpandCabinet(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(packed->data()),
                                                       packed->size()),
                              InfFile::kMaxInfSize);
    if (!text) return std::nullopt;
    return InfFile::Parse(*text);
}

struct BuildTally {
    // parsed counts INF files that loaded, used counts those that gave records, and filed counts
    // records appended.
    int parsed = 0, used = 0, filed = 0;
    bool fromExtra = false;
};

// Step 5 for one source directory: "*.inf" then "*.in_". -5 ends the build.
int AddDirectory(const std::string& root, const std::string& directory, bool extraFolder, int major, int minor,
                 RisPlatform platform, std::string& image, BuildTally& tally) {
    // Plain ".inf" files come before packed ".in_" files, so their records come first in the
    // image.
    for (const bool packed : {false, true}) {
        for (const std::string& name : ListFiles(root, directory, packed ? ".in_" : ".inf")) {
            const std::string relative = directory + "/" + name;
            auto inf = packed ? LoadPackedInf(root, relative) : LoadInf(root, relative);
            if (!inf) continue;
            ++tally.parsed;
            std::vector<DriverRecord> records;
            const std::string shown = ShownPath(root, relative);
            // ParseNetInf fails only when one file holds too many cards, and that ends the whole
            // build.
            if (ParseNetInf(*inf, shown, major, minor, platform, records) != 0) return -5;
            if (records.empty()) continue;
            if (packed)
                LogLine(kLogEvent, "BINL Inf: Added %d records from %s%s", static_cast<int>(records.size()),
                        (ShownPath(root, directory) + "/").c_str(), name.c_str());
            else
                LogLine(kLogEvent, "BINL Inf: Added %d records from %s", static_cast<int>(records.size()),
                        shown.c_str());
            ++tally.used;
            for (const DriverRecord& record : records) {
                // The record area is checked against kRecordAreaLimit before each append. Going
                // past it returns -1, which BuildRisDatabase logs as a write error.
                if (image.size() - kHeaderSize > kRecordAreaLimit) return -1;
                AppendRecord(image, record);
                ++tally.filed;
            }
            // Set only when a file of the extra folder actually gave records.
            if (extraFolder) tally.fromExtra = true;
        }
    }
    return 0;
}

}  // namespace

std::string ComposeHeader(const DatabaseHeader& header) {
    // The header starts zero-filled, so the unused bytes between fields and the padding of every
    // text field are zero.
    std::string out(kHeaderSize, '\0');
    // Layout: magic at 0, then version, firstRecord, recordCount, fingerprint and fromExtraFolder
    // as little-endian 32-bit values at 11, 15, 19, 23 and 27.
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    PutU32(out, 11, header.version);
    PutU32(out, 15, header.firstRecord);
    PutU32(out, 19, header.recordCount);
    PutU32(out, 23, header.fingerprint);
    PutU32(out, 27, header.fromExtraFolder);
    for (const TextField& field : kTextFields) PutText(out, field.offset, field.size, header.*field.member);
    out[416] = static_cast<char>(header.justBuilt);
    return out;
}

std::optional<DatabaseHeader> ReadHeader(std::span<const uint8_t> bytes) {
    // The image must hold a whole header and begin with the 11 magic bytes; any bytes after the
    // header are not checked here.
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
    DatabaseHeader header;
    header.version = GetU32(bytes, 11);
    header.firstRecord = GetU32(bytes, 15);
    header.recordCount = GetU32(bytes, 19);
    header.fingerprint = GetU32(bytes, 23);
    header.fromExtraFolder = GetU32(bytes, 27);
    for (const TextField& field : kTextFields) header.*field.member = GetText(bytes, field.offset, field.size);
    header.justBuilt = bytes[416];
    return header;
}

std::optional<PciHardwareId> ParsePciHardwareId(std::string_view text) {
    // The prefix is compared without case, and at starts at 8, the length of "PCI\VEN_".
    // "PCI\VEN_1234&DEV_ABCD&SUBSYS_00011234&REV_02" gives vendor 0x1234, device 0xABCD and
    // subsystem 0x00011234.
    if (!StartsWithNoCase(text, "PCI\\VEN_")) return std::nullopt;
    size_t at = 8;
    PciHardwareId id;
    const auto vendor = ReadHex(text, at, 4);
    if (!vendor || !StartsWithNoCase(text.substr(at), "&DEV_")) return std::nullopt;
    at += 5;
    const auto device = ReadHex(text, at, 4);
    if (!device) return std::nullopt;
    id.vendor = static_cast<uint16_t>(*vendor);
    id.device = static_cast<uint16_t>(*device);
    // SUBSYS is optional. Any other text after the device ID, such as "&REV_02", is ignored and
    // the subsystem keeps its default.
    if (StartsWithNoCase(text.substr(at), "&SUBSYS_")) {
        at += 8;
        const auto subsystem = ReadHex(text, at, 8);
        if (!subsystem) return std::nullopt;
        id.subsystem = *subsystem;
    }
    return id;
}

bool IsPlainDriverName(std::string_view name) {
    // ".." anywhere, a slash, a backslash or a colon rejects the name, so it can only be a single
    // file name.
    if (!IsPlainName(name) || name.find("..") != std::string_view::npos) return false;
    return name.find_first_of("\\/:") == std::string_view::npos;
}

std::optional<std::string> ChooseDecoration(std::span<const std::string> decorations, int major, int minor,
                                            RisPlatform platform, std::string_view shownPath) {
    // The ranks are ordered, and a later decoration replaces the chosen one only when it ranks
    // higher or, among versioned ones, carries a higher minor.
    enum Rank { kNone, kNoPlatform, kUnversioned, kVersioned };
    Rank rank = kNone;
    int chosenMinor = -1;
    std::string chosen;
    for (const std::string& decoration : decorations) {
        // Decorations that do not start with "NT" are ignored.
        if (!StartsWithNoCase(decoration, "NT")) continue;
        const std::vector<std::string_view> parts = SplitDots(decoration);
        // More than three dot-separated parts are logged, yet the decoration is still considered.
        if (parts.size() > 3) {
            LogLine(kLogEvent, "BINL Warn: Unexpected param, Please send error code and file to Quilo's coder for "
                               "analysis");
            LogLine(kLogEvent, "BINL Warn: Error code=%d on %s", 1, std::string(shownPath).c_str());
        }
        const auto named = DecorationPlatform(parts[0]);
        // A decoration naming no platform is taken only while nothing has been chosen, so the
        // first such one is kept.
        if (!named) {
            if (rank == kNone) {
                rank = kNoPlatform;
                chosen = decoration;
            }
            continue;
        }
        if (*named != platform) continue;
        const auto osMajor = parts.size() > 1 ? Number(parts[1]) : std::nullopt;
        // A matching platform without a major number ranks as unversioned and never displaces a
        // versioned choice.
        if (!osMajor) {
            if (rank < kVersioned) {
                rank = kUnversioned;
                chosen = decoration;
            }
            continue;
        }
        if (*osMajor != major) continue;
        // A missing or non-numeric minor counts as 0.
        const int osMinor = parts.size() > 2 ? Number(parts[2]).value_or(0) : 0;
        if (osMinor > minor) continue;
        // Keeps the highest minor not above the target. For amd64 5.1 with "NTamd64.5.2",
        // "NTamd64.5.0" and "NTamd64", the first is skipped because 2 > 1, the second is chosen,
        // and the third ranks lower and leaves it.
        if (rank < kVersioned || osMinor > chosenMinor) {
            rank = kVersioned;
            chosenMinor = osMinor;
            chosen = decoration;
        }
        if (osMinor == minor) break;  // an exact match ends the search
    }
    // 64-bit platforms take only sections made for them; x86 falls back to
    // the undecorated one.
    if (platform != RisPlatform::kX86 && rank < kUnversioned) return std::nullopt;
    // The empty string means the undecorated models section; ParseNetInf then uses the
    // manufacturer's name alone.
    if (rank == kNone) return std::string();
    return chosen;
}

int ParseNetInf(const InfFile& inf, std::string_view shownPath, int major, int minor, RisPlatform platform,
                std::vector<DriverRecord>& records) {
    // An INF of another class, a different ClassGUID or no Manufacturer section adds nothing and
    // is not an error.
    if (!inf.IsWindowsInfOfClass("Net")) return 0;
    const auto guid = inf.Value("Version", "ClassGUID");
    if (!guid || !EqualNoCase(*guid, kNetClassGuid)) return 0;
    const auto* manufacturers = inf.Section("Manufacturer");
    if (!manufacturers) return 0;
    const size_t first = records.size();
    for (const InfFile::Line& manufacturer : *manufacturers) {
        // Field 1 of a manufacturer line names its models section, and the fields after it are the
        // decorations.
        if (manufacturer.fields.size() < 2 || manufacturer.fields[1].empty()) continue;
        const std::string& name = manufacturer.fields[1];
        const auto decoration = ChooseDecoration(std::span(manufacturer.fields).subspan(2), major, minor, platform,
                                                 shownPath);
        if (!decoration) continue;
        std::string models = decoration->empty() ? name : name + "." + *decoration;
        // If the decorated section is absent, the bare section name is tried instead.
        if (!inf.HasSection(models)) models = name;
        const auto* lines = inf.Section(models);
        if (!lines) continue;
        for (size_t line = 0; line < lines->size(); ++line) {
            auto record = ReadModel(inf, models, line, platform);
            if (!record) continue;
            // Duplicates are looked for only among this file's records, so the first model line
            // for a vendor and device wins. Records from other files may repeat the pair.
            const bool known = std::any_of(records.begin() + static_cast<std::ptrdiff_t>(first), records.end(),
                                           [&](const DriverRecord& r) {
                                               return r.vendor == record->vendor && r.device == record->device;
                                           });
            if (known) continue;
            // The limit counts records of this one INF file.
            if (records.size() - first >= kMaxInfRecords) {
                // The build fails as a whole; say which file so that the user can act.
                LogLine(kLogEvent, "BINL Err: More than %d network cards in %s", static_cast<int>(kMaxInfRecords),
                        std::string(shownPath).c_str());
                return -5;
            }
            records.push_back(std::move(*record));
        }
    }
    return 0;
}

void AppendRecord(std::string& image, const DriverRecord& record) {
    // Length covers the 10 fixed bytes and both terminated names. Service "abc" and driver
    // "abc.sys" give 10 + 4 + 8 = 22.
    const size_t length = 10 + record.service.size() + 1 + record.driver.size() + 1;
    const size_t at = image.size();
    image.resize(at + length, '\0');
    // Layout: length, vendor and device as little-endian 16-bit values, the subsystem as a
    // little-endian 32-bit value, then the two zero-terminated names.
    image[at] = static_cast<char>(length);
    image[at + 1] = static_cast<char>(length >> 8);
    image[at + 2] = static_cast<char>(record.vendor);
    image[at + 3] = static_cast<char>(record.vendor >> 8);
    image[at + 4] = static_cast<char>(record.device);
    image[at + 5] = static_cast<char>(record.device >> 8);
    for (int i = 0; i < 4; ++i) image[at + 6 + i] = static_cast<char>(record.subsystem >> (8 * i));
    std::memcpy(image.data() + at + 10, record.service.data(), record.service.size());
    std::memcpy(image.data() + at + 11 + record.service.size(), record.driver.data(), record.driver.size());
}

void WalkRecords(std::span<const uint8_t> database, const std::function<bool(const DriverRecord&)>& visit,
                 const std::function<bool()>& running) {
    const auto header = ReadHeader(database);
    // A header whose records would start inside the header yields no records.
    if (!header || header->firstRecord < kHeaderSize) return;
    size_t at = header->firstRecord;
    for (uint32_t n = 0; n < header->recordCount; ++n) {
        // running is asked before each record, so a stopping service ends the walk between
        // records.
        if (running && !running()) return;
        if (at > database.size() || database.size() - at < 12) return;
        const size_t length = GetU16(database, at);
        // Fewer than 12 bytes cannot hold the fixed part and two terminators. A length beyond the
        // data left stops the walk rather than reading past the end.
        if (length < 12 || length > database.size() - at) return;
        const char* text = reinterpret_cast<const char*>(database.data() + at + 10);
        const size_t room = length - 10;
        const size_t serviceLength = strnlen(text, room);
        // The service name must end inside the record.
        if (serviceLength >= room) return;
        const size_t driverLength = strnlen(text + serviceLength + 1, room - serviceLength - 1);
        // The driver name's terminator must also lie inside the record.
        if (serviceLength + 1 + driverLength >= room) return;
        DriverRecord record{GetU16(database, at + 2), GetU16(database, at + 4), GetU32(database, at + 6),
                            std::string(text, serviceLength), std::string(text + serviceLength + 1, driverLength)};
        if (!visit(record)) return;
        // The walk advances by the stored length, so any bytes after the driver name's terminator
        // are skipped.
        at += length;
    }
}

std::optional<DriverRecord> FindDriverRecord(std::span<const uint8_t> database, uint16_t vendor, uint16_t device,
                                             const std::function<bool()>& running) {
    std::optional<DriverRecord> found;
    WalkRecords(
        database,
        [&](const DriverRecord& record) {
            // The subsystem is not compared and the first match is returned. Records from the
            // extra folder come first in the image, so they win over the platform directory's.
            if (record.vendor != vendor || record.device != device) return true;
            found = record;
            return false;
        },
        running);
    return found;
}

int BuildRisDatabase(const std::string& root, std::string_view headRelative, const std::string& computerName) {
    const std::string head = NormalizeRelative(headRelative);
    const auto platform = FindPlatform(root, head);
    // Without an AMD64, IA64 or I386 directory nothing is built.
    if (!platform) return -1;
    const std::string databasePath = head + "/_QUILO_/QuiloBINL.dat";
    const std::string shownDatabase = ShownPath(root, databasePath);
    const auto extra = FindWindowsName(root, head + "/" + kExtraFolder);

    // The fingerprint of the sources: the head, then every INF entry of both.
    uint32_t fingerprint = Crc32(ShownPath(root, head));
    // The fold order is the head's shown path, then the extra folder, then the platform directory.
    if (extra) fingerprint = FoldSources(root, *extra, fingerprint);
    fingerprint = FoldSources(root, platform->directory, fingerprint);

    DatabaseHeader header;
    header.fingerprint = fingerprint;
    header.platform = PlatformSuffix(platform->platform);
    header.computerName = computerName;
    // A missing or unreadable database, or one larger than this cap, skips the reuse check and is
    // rebuilt.
    if (auto existing = ReadFile(root, databasePath, kMaxDatabaseBytes + kHeaderSize)) {
        const auto stored = ReadHeader(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(existing->data()), existing->size()));
        if (stored && stored->version == kDatabaseVersion && stored->fingerprint == fingerprint) {
            // 34 is the computer name field size minus its terminator, so the stored name is
            // compared with the name cut the same way.
            if (stored->computerName == computerName.substr(0, 34)) return 0;
            // Only the computer name changed: the answer file names it, the records stand.
            WriteWinntSif(root, head, computerName, platform->name);
            DatabaseHeader renamed = *stored;
            renamed.computerName = computerName;
            // Only the header is replaced; the records stay byte for byte.
            existing->replace(0, kHeaderSize, ComposeHeader(renamed));
            if (WriteFile(root, databasePath, *existing, WriteMode::kReplace) != WriteResult::kWritten) {
                LogLine(kLogEvent, "BINL Err: Updating %s", shownDatabase.c_str());
                // A failed header update is logged but still returns 0.
                return 0;
            }
            LogLine(kLogEvent, "BINL Inf: Updated\tOK, %s", shownDatabase.c_str());
            return 0;
        }
        // A stored header with another version or fingerprint falls through to a full rebuild.
        LogLine(kLogEvent, "BINL Inf: Updated\tOK, %s", shownDatabase.c_str());
    }

    const std::string prodspec = platform->directory + "/PRODSPEC.INI";
    const auto product = FindWindowsName(root, prodspec);
    const auto productInf = product ? LoadInf(root, *product) : std::nullopt;
    if (!productInf) {
        LogLine(kLogEvent, "BINL Err: Cannot create WIA; Couldn't find %s", ShownPath(root, prodspec).c_str());
        return -1;
    }
    // The section name is the one the install media's PRODSPEC.INI carries.
    constexpr const char* kProductSection = "Product Specification";
    // Keys missing from the section leave their fields empty.
    header.product = productInf->Value(kProductSection, "Product").value_or("");
    header.localization = productInf->Value(kProductSection, "Localization").value_or("");
    header.servicePack = productInf->Value(kProductSection, "ServicePackNumber").value_or("");
    const std::string biosinfo = platform->directory + "/BIOSINFO.INF";
    const auto bios = FindWindowsName(root, biosinfo);
    const auto biosInf = bios ? LoadInf(root, *bios) : std::nullopt;
    if (!biosInf) {
        LogLine(kLogEvent, "BINL Err: Cannot create WIA; Couldn't find %s", ShownPath(root, biosinfo).c_str());
        return -1;
    }
    // DriverVer is "date,version": the Windows version follows the comma.
    const auto line = biosInf->FindLine("Version", "DriverVer");
    std::string driverVersion;
    if (line) {
        driverVersion = biosInf->Field("Version", *line, 1);
        for (size_t f = 2; f <= biosInf->FieldCount("Version", *line); ++f)
            driverVersion += "," + biosInf->Field("Version", *line, f);
    }
    header.driverVersion = driverVersion;
    int major = 0, minor = 0;
    const size_t comma = driverVersion.find(',');
    // A missing comma, an unreadable version or a major other than 5 stops the build.
    if (comma == std::string::npos ||
        std::sscanf(driverVersion.c_str() + comma + 1, "%d.%d", &major, &minor) != 2 || major != 5) {
        LogLine(kLogEvent, "BINL Err: Cannot create WIA; Incorrect OS Version at %s",
                ShownPath(root, *bios).c_str());
        return -1;
    }
    header.osVersion = "5." + std::to_string(minor);

    // The image starts with a zeroed header placeholder that is replaced once the record count is
    // known.
    std::string image(kHeaderSize, '\0');
    BuildTally tally;
    // The extra folder is scanned before the platform directory, and only when it exists.
    const std::pair<std::optional<std::string>, bool> sources[] = {{extra, true}, {platform->directory, false}};
    for (const auto& [directory, isExtra] : sources) {
        if (!directory) continue;
        const int result = AddDirectory(root, *directory, isExtra, major, minor, platform->platform, image, tally);
        if (result == -5) {
            RemoveFile(root, databasePath);  // no stale records left behind as if current
            return -5;
        }
        // -1 from the record area limit also removes the database.
        if (result != 0) {
            LogLine(kLogEvent, "BINL Err: Writing to %s", shownDatabase.c_str());
            RemoveFile(root, databasePath);
            return -1;
        }
    }
    if (tally.filed > 0) {
        header.recordCount = static_cast<uint32_t>(tally.filed);
        header.fromExtraFolder = tally.fromExtra ? 1 : 0;
        // The header goes in last, after the records, because recordCount and fromExtraFolder come
        // from the tally.
        image.replace(0, kHeaderSize, ComposeHeader(header));
        if (!MakeDirectories(root, head + "/_QUILO_") ||
            WriteFile(root, databasePath, image, WriteMode::kReplace) != WriteResult::kWritten) {
            LogLine(kLogEvent, "BINL Err: Writing to %s", shownDatabase.c_str());
            return -1;
        }
        LogLine(kLogEvent, "BINL Inf: Created\t\tOK, %s", shownDatabase.c_str());
        // The last component of the directory path. Without a slash, rfind gives npos, npos + 1
        // wraps to 0, and the whole string is used.
        const std::string platformDirectory = platform->directory.substr(platform->directory.rfind('/') + 1);
        LogLine(kLogEvent,
                "BINL Inf: QuiloBINL.dat, Platform= %s, Parsed INF files= %d , Used= %d, Filed records= %d  ",
                platformDirectory.c_str(), tally.parsed, tally.used, tally.filed);
    } else {
        // Sources without any network driver: the head is inactive, and an
        // older database must not keep it active with records of files gone.
        RemoveFile(root, databasePath);
    }
    // A database that was written, or removed, still turns into -1 when the answer file cannot be
    // written.
    return WriteWinntSif(root, head, computerName, platform->name) ? 0 : -1;
}

}  // namespace quilo::binl
