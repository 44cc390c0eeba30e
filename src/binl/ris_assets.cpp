/*
 * Finds the driver databases of WIA_RIS installation heads, loads them and publishes them for the
 * driver-query handler. CountActiveRisHeads counts head directories that hold
 * _QUILO_/QuiloBINL.dat. LoadRisAssetTable walks the listing again and gives each head a share
 * path, a platform and its database bytes. Any unreadable database, or more heads than
 * kMaxRisAssets, fails the whole table. The table and the query gate live in process-wide atomics,
 * so a reader's shared_ptr snapshot stays valid after a new table or nullptr is published.
 */
#include "binl/ris_assets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "binl/root_files.h"
#include "core/log.h"
#include "platform/confined_open.h"

namespace quilo::binl {
namespace {

// A query that loaded the pointer keeps its table alive until it drops it, even if
// PublishRisAssets replaces it meanwhile.
std::atomic<std::shared_ptr<const RisAssetTable>> g_table;
std::atomic<bool> g_gateOpen{false};

// A database far larger than a driver list of any distribution.
constexpr size_t kMaxDatabaseSize = 64u << 20;

// Case-insensitive "off" followed by a literal underscore: "OFF_xp" and "Off_x" match; "off" and
// "offxp" do not.
bool StartsWithOff(std::string_view name) {
    if (name.size() < 4) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(name[0]) == 'o' && lower(name[1]) == 'f' && lower(name[2]) == 'f' && name[3] == '_';
}

// Names of the sub-directories of the class directory, in directory order.
std::vector<std::string> ListDirectories(const std::string& root, const char* classDirectory) {
    std::vector<std::string> names;
    UniqueFd fd = OpenBeneath(root, classDirectory, O_RDONLY | O_DIRECTORY);
    if (!fd) return names;
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return names;
    // fdopendir owns the descriptor only on success, so UniqueFd gives it up only after that; on
    // failure UniqueFd still closes it.
    fd.release();
    while (dirent* entry = ::readdir(dir)) {
        struct stat info {};
        // Entries are tested relative to the open directory without following links, so a symlink
        // to a directory is left out. "." and ".." are directories and stay in the list for
        // callers to filter.
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
            continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

enum class LoadResult { kLoaded, kCannotLoad, kShort };

LoadResult LoadDatabase(const std::string& root, const std::string& relative, std::vector<uint8_t>& database) {
    struct stat info {};
    UniqueFd fd = OpenRegularBeneath(root, relative, O_RDONLY, 0, &info);
    // A size above 64 MiB is refused before any buffer is allocated.
    if (!fd || static_cast<uint64_t>(info.st_size) > kMaxDatabaseSize) return LoadResult::kCannotLoad;
    database.assign(static_cast<size_t>(info.st_size), 0);
    size_t have = 0;
    while (have < database.size()) {
        const ssize_t n = ::read(fd.get(), database.data() + have, database.size() - have);
        // An interrupted read is retried; end of file or another error stops the loop with `have`
        // short of the size.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    // The query handler reads the header's fields; a file too short to hold
    // one reads as short as one that ended early.
    if (have < database.size() || have < kDatabaseHeaderSize) return LoadResult::kShort;
    return LoadResult::kLoaded;
}

}  // namespace

HeadName ClassifyHeadName(std::string_view name) {
    // Skipping is decided first, so "off_ x" is skipped rather than invalid.
    if (name == "." || name == ".." || StartsWithOff(name)) return HeadName::kSkipped;
    for (unsigned char c : name)
        if (c == ' ' || c == '?' || c < 0x20 || c >= 0x7F) return HeadName::kInvalid;
    return HeadName::kHead;
}

int CountActiveRisHeads(const std::string& root) {
    int count = 0;
    for (const std::string& head : ListDirectories(root, "WIA_RIS"))
        if (ClassifyHeadName(head) == HeadName::kHead && Exists(root, "WIA_RIS/" + head + "/_QUILO_/QuiloBINL.dat"))
            ++count;
    return count;
}

std::unique_ptr<RisAssetTable> LoadRisAssetTable(const std::string& root, int activeHeads,
                                                 const std::string& computerName) {
    if (activeHeads > static_cast<int>(kMaxRisAssets)) {
        LogLine(kLogEvent, "BINL Err: ABORT, WIA_RIS have more than 50 active installation assets");
        return nullptr;
    }
    // With no active head there is no table; nothing is published and the query gate stays closed.
    if (activeHeads <= 0) return nullptr;
    auto table = std::make_unique<RisAssetTable>();
    table->root = root;
    for (const std::string& head : ListDirectories(root, "WIA_RIS")) {
        if (ClassifyHeadName(head) != HeadName::kHead) continue;
        const std::string databasePath = "WIA_RIS/" + head + "/_QUILO_/QuiloBINL.dat";
        if (!Exists(root, databasePath)) continue;
        // Heads may have come since they were counted; the table holds 50.
        if (table->assets.size() == kMaxRisAssets) {
            LogLine(kLogEvent, "BINL Err: ABORT, WIA_RIS have more than 50 active installation assets");
            return nullptr;
        }
        RisAsset asset;
        // For computer "SRV" and head "XP": clientPath \\SRV\WIA_RIS_SHARE\WIA_RIS\XP and rootPath
        // \WIA_RIS\XP.
        asset.clientPath = "\\\\" + computerName + "\\WIA_RIS_SHARE\\WIA_RIS\\" + head;
        asset.rootPath = "\\WIA_RIS\\" + head;
        // The first existing directory in the order AMD64, IA64, I386 sets the platform; with
        // none, platform keeps its default.
        for (const char* platform : {"AMD64", "IA64", "I386"}) {
            auto info = StatEntry(root, "WIA_RIS/" + head + "/" + platform);
            if (!info || !S_ISDIR(info->st_mode)) continue;
            asset.platform = std::string("\\") + platform + "\\";
            break;
        }
        const LoadResult loaded = LoadDatabase(root, databasePath, asset.database);
        if (loaded != LoadResult::kLoaded) {
            // A file that ended early or lacks a header logs "Couldn't Read"; one that cannot be
            // opened or is too large logs "Couldn't load".
            LogLine(kLogEvent, loaded == LoadResult::kShort ? "BINL Err: ABORT, Couldn't Read %s"
                                                            : "BINL Err: ABORT, Couldn't load %s",
                    ShownPath(root, databasePath).c_str());
            return nullptr;
        }
        table->assets.push_back(std::move(asset));
    }
    return table;
}

void PublishRisAssets(std::shared_ptr<const RisAssetTable> table) { g_table.store(std::move(table)); }
std::shared_ptr<const RisAssetTable> RisAssets() { return g_table.load(); }
// The gate is separate from the table: Release closes it first, then clears the table.
void SetDriverQueryGate(bool open) { g_gateOpen.store(open); }
bool DriverQueryGateOpen() { return g_gateOpen.load(); }

}  // namespace quilo::binl
