/*
 * Maps each scalar settings key to its field in the packed settings image, builds the default
 * image from that table, and holds the live image that services read. Readers take a shared
 * immutable snapshot from CurrentSettings. Writers go through PublishSettings or UpdateSettings,
 * which take one mutex, build a fresh image and swap it in, refreshing the cached log level in the
 * same locked step. The live state starts from DefaultSettings the first time any function here
 * touches it.
 */
#include "core/settings.h"

#include <atomic>
#include <mutex>

#include "core/snapshot_cell.h"

namespace quilo {

// The field name supplies both the key name, by stringising, and the offset, so a record always
// names the field it writes. The size is given separately and is what DefaultSettings uses to
// bound the copy.
#define QUILO_TEXT(path, name, size, def) \
    SettingRecord{path, #name, offsetof(SettingsImage, name), kSettingText, size, def, 0}
// Integer records always carry size 4 and no default text. For example, TFTP_Port sits at offset
// 488 (TFTP_SecurityLevel at 484, plus 4) and takes default 69.
#define QUILO_INT(path, name, def) \
    SettingRecord{path, #name, offsetof(SettingsImage, name), kSettingInt, 4, nullptr, def}

namespace {
constexpr const char* kQuilo = "SOFTWARE\\QUILO";
constexpr const char* kTftp = "SOFTWARE\\QUILO\\TFTP";
constexpr const char* kFtp = "SOFTWARE\\QUILO\\FTP";
constexpr const char* kHttp = "SOFTWARE\\QUILO\\HTTP";
constexpr const char* kNfs = "SOFTWARE\\QUILO\\NFS";
constexpr const char* kDns = "SOFTWARE\\QUILO\\DNS";
constexpr const char* kSyslog = "SOFTWARE\\QUILO\\SYSLOG";
constexpr const char* kSntp = "SOFTWARE\\QUILO\\SNTP";
constexpr const char* kDhcp = "SOFTWARE\\QUILO\\DHCP";
}  // namespace

// Records are grouped by key path, not in image order. Fields with no record here, such as
// LogLevel, OptionNegotiation, WorkingDirectory and the Reserved ones, have no key and get values
// only from DefaultSettings or a published image.
const SettingRecord SettingsTable[kSettingsTableSize] = {
    QUILO_INT(kQuilo, QUILO_HideWnd, 0),
    QUILO_INT(kQuilo, QUILO_Services, 0),
    QUILO_INT(kQuilo, QUILO_UseEventLog, 0),
    QUILO_TEXT(kQuilo, QUILO_LogFile, 260, ""),
    QUILO_TEXT(kQuilo, QUILO_ConsolePassword, 12, "dorik5081"),
    QUILO_TEXT(kTftp, TFTP_RootDirectory, 260, ""),
    QUILO_INT(kTftp, TFTP_Port, 69),
    QUILO_INT(kTftp, TFTP_EnforceWindowsize, 1),
    QUILO_INT(kTftp, TFTP_LimitNegotiatedWindowsize, 16),
    QUILO_INT(kTftp, TFTP_MinInterFrameDelay, 80),
    QUILO_TEXT(kTftp, TFTP_ErrorSimulator, 200, ""),
    QUILO_INT(kTftp, TFTP_DirTextFile, 0),
    QUILO_INT(kTftp, TFTP_Timeout, 3),
    QUILO_INT(kTftp, TFTP_MaxRetransmit, 6),
    QUILO_INT(kTftp, TFTP_SecurityLevel, 3),
    QUILO_INT(kTftp, TFTP_TranslateUnixFileNames, 1),
    QUILO_INT(kTftp, TFTP_Beep, 0),
    QUILO_INT(kTftp, TFTP_BackSlashAsVirtualRoot, 0),
    QUILO_INT(kTftp, TFTP_MD5File, 0),
    QUILO_TEXT(kTftp, TFTP_LocalIP, 16, ""),
    QUILO_INT(kTftp, TFTP_LowestUDPPort, 0),
    QUILO_INT(kTftp, TFTP_HighestUDPPort, 0),
    QUILO_INT(kTftp, TFTP_MulticastPort, 0),
    QUILO_TEXT(kTftp, TFTP_MulticastAddress, 16, ""),
    QUILO_INT(kTftp, TFTP_MaxSimultaneousTransfers, 100),
    QUILO_INT(kTftp, TFTP_SupportForPortOption, 0),
    QUILO_INT(kTftp, TFTP_IgnoreLastPacketAck, 0),
    QUILO_TEXT(kFtp, FTP_LocalIP, 16, ""),
    QUILO_INT(kFtp, FTP_Port, 21),
    QUILO_INT(kFtp, FTP_LowestDataPort, 49152),
    QUILO_INT(kFtp, FTP_HighestDataPort, 51152),
    QUILO_INT(kFtp, FTP_Anonymous, 0),
    QUILO_TEXT(kFtp, FTP_Usr1Name, 32, ""),
    QUILO_TEXT(kFtp, FTP_Usr1Pass, 32, ""),
    QUILO_TEXT(kFtp, FTP_Usr2Name, 32, ""),
    QUILO_TEXT(kFtp, FTP_Usr2Pass, 32, ""),
    QUILO_TEXT(kFtp, FTP_Usr3Name, 32, ""),
    QUILO_TEXT(kFtp, FTP_Usr3Pass, 32, ""),
    QUILO_TEXT(kFtp, FTP_AnonymousRootDirectory, 260, ""),
    QUILO_TEXT(kFtp, FTP_RegiteredRootDirectory, 260, ""),
    QUILO_TEXT(kHttp, HTTP_LocalIP, 16, ""),
    QUILO_INT(kHttp, HTTP_Port, 80),
    QUILO_TEXT(kHttp, HTTP_DefaultPage, 256, "index.htm"),
    QUILO_INT(kHttp, HTTP_AllowFileBrowsing, 0),
    QUILO_TEXT(kHttp, HTTP_RootDir, 260, ""),
    QUILO_INT(kHttp, HTTP_TruncateGETFileName64, 1),
    QUILO_TEXT(kNfs, NFS_LocalIP, 16, ""),
    QUILO_TEXT(kNfs, NFS_RootDir, 260, ""),
    QUILO_TEXT(kNfs, NFS_ExportName, 260, "/"),
    QUILO_INT(kNfs, NFS_SecurityLevel, 1),
    QUILO_INT(kNfs, NFS_Transport, 3),
    QUILO_INT(kNfs, NFS_Version, 3),
    QUILO_INT(kNfs, NFS_UserID, 0),
    QUILO_INT(kNfs, NFS_GroupID, 0),
    QUILO_INT(kNfs, NFS_MountdPort, 1058),
    QUILO_INT(kNfs, NFS_NFSdPort, 2049),
    QUILO_TEXT(kDns, DNS_LocalIP, 16, ""),
    QUILO_TEXT(kSyslog, SYS_LOGLocalIP, 16, ""),
    QUILO_TEXT(kSyslog, SYSLOG_SaveLogToFile, 260, ""),
    QUILO_INT(kSyslog, SYSLOG_ForwardLogToPipe, 0),
    QUILO_TEXT(kSntp, SNTP_LocalIP, 16, ""),
    QUILO_INT(kDhcp, DHCP_PersistantLeases, 0),
    QUILO_INT(kDhcp, DHCP_PingAddress, 0),
    QUILO_TEXT(kDhcp, DHCP_LocalIP, 16, ""),
};

#undef QUILO_TEXT
#undef QUILO_INT

void* SettingVariable(SettingsImage& image, const SettingRecord& record) {
    return reinterpret_cast<char*>(&image) + record.offset;
}

const void* SettingVariable(const SettingsImage& image, const SettingRecord& record) {
    return reinterpret_cast<const char*>(&image) + record.offset;
}

// The image is value-initialised to all zeros, and strncpy copies at most size-1 bytes, so each
// text field keeps a zero last byte as its terminator. For example, HTTP_DefaultPage receives the
// 9 characters of index.htm, followed by zeros, in its 256 bytes.
SettingsImage DefaultSettings() {
    SettingsImage image{};
    for (const auto& record : SettingsTable) {
        void* variable = SettingVariable(image, record);
        if (record.type == kSettingInt) {
            std::memcpy(variable, &record.defaultInt, sizeof(int32_t));
        } else {
            std::strncpy(static_cast<char*>(variable), record.defaultText, record.size - 1);
        }
    }
    // These fields have no table record, so their defaults are set here. LogLevel 8 matches the
    // starting cached level in LiveSettings.
    image.LogLevel = 8;
    image.OptionNegotiation = 1;
    image.TsizeOnlyNegotiation = 0;
    image.TftpListenerWaitMs = 2000;
    image.ConsolePort = 1994;
    return image;
}

namespace {

// Readers load the pointer; writers build a new image and swap it in whole.
// Function-local so that a publish from another unit's static initialiser
// finds them constructed.
struct LiveSettings {
    std::mutex writers;
    SnapshotCell<SettingsImage> current{std::make_shared<const SettingsImage>(DefaultSettings())};
    // Lets CurrentLogLevel avoid a shared_ptr load on every log call.
    std::atomic<int32_t> logLevel{8};
};

LiveSettings& Live() {
    static LiveSettings live;
    return live;
}

// The caller must hold live.writers, so two writers can't interleave the level store and the image
// swap.
void PublishLocked(LiveSettings& live, std::shared_ptr<const SettingsImage> image) {
    live.logLevel.store(image->LogLevel, std::memory_order_relaxed);
    live.current.Store(std::move(image));
}

}  // namespace

std::shared_ptr<const SettingsImage> CurrentSettings() { return Live().current.Load(); }

int32_t CurrentLogLevel() { return Live().logLevel.load(std::memory_order_relaxed); }

void PublishSettings(const SettingsImage& image) {
    auto& live = Live();
    std::lock_guard lock(live.writers);
    PublishLocked(live, std::make_shared<const SettingsImage>(image));
}

void UpdateSettings(const std::function<void(SettingsImage&)>& change) {
    auto& live = Live();
    std::lock_guard lock(live.writers);
    // The copy is taken under the lock, so a concurrent writer lands wholly before it or waits for
    // this publish. change must not call PublishSettings or UpdateSettings itself, since
    // std::mutex is not recursive.
    auto changed = std::make_shared<SettingsImage>(*live.current.Load());
    change(*changed);
    PublishLocked(live, std::move(changed));
}

// Goes through the locked publish, so the cached log level returns to 8 as well.
void ApplyDefaultSettings() { PublishSettings(DefaultSettings()); }

}  // namespace quilo
