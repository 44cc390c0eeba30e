#include "core/settings.h"

namespace quilo {

SettingsImage g_settings;

#define QUILO_TEXT(path, name, size, def) \
    SettingRecord{path, #name, offsetof(SettingsImage, name), kSettingText, size, def, 0}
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

void* SettingVariable(const SettingRecord& record) {
    return reinterpret_cast<char*>(&g_settings) + record.offset;
}

std::shared_ptr<const SettingsImage> CurrentSettings() { return std::make_shared<const SettingsImage>(g_settings); }

void ApplyDefaultSettings() {
    g_settings = SettingsImage{};
    for (const auto& record : SettingsTable) {
        void* variable = SettingVariable(record);
        if (record.type == kSettingInt) {
            std::memcpy(variable, &record.defaultInt, sizeof(int32_t));
        } else {
            std::strncpy(static_cast<char*>(variable), record.defaultText, record.size - 1);
        }
    }
    g_settings.LogLevel = 8;
    g_settings.OptionNegotiation = 1;
    g_settings.TsizeOnlyNegotiation = 0;
    g_settings.TftpListenerWaitMs = 2000;
    g_settings.ConsolePort = 1994;
}

namespace {
// Defaults are in force before anything reads the file.
[[maybe_unused]] const bool g_defaultsApplied = (ApplyDefaultSettings(), true);
}  // namespace

}  // namespace quilo
