#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace quilo {

// The scalar settings, laid out exactly as the 3326-byte image that the console
// reads and replaces: texts are zero-terminated within their size, integers are
// 32-bit little-endian. The live settings are one immutable image published
// whole (see CurrentSettings); the console reads and replaces it as one block.
#pragma pack(push, 1)
struct SettingsImage {
    char TFTP_RootDirectory[260];
    int32_t LogLevel;
    int32_t TFTP_Timeout;
    int32_t TFTP_MaxRetransmit;
    int32_t TFTP_EnforceWindowsize;
    int32_t TFTP_LimitNegotiatedWindowsize;
    int32_t TFTP_MinInterFrameDelay;
    char TFTP_ErrorSimulator[200];
    int32_t TFTP_SecurityLevel;
    int32_t TFTP_Port;
    int32_t QUILO_HideWnd;
    int32_t OptionNegotiation;
    int32_t TsizeOnlyNegotiation;
    int32_t Reserved504;
    int32_t TFTP_DirTextFile;
    int32_t TFTP_MD5File;
    int32_t Reserved516;
    int32_t TFTP_TranslateUnixFileNames;
    int32_t TFTP_Beep;
    int32_t TFTP_BackSlashAsVirtualRoot;
    char TFTP_LocalIP[16];
    int32_t QUILO_Services;
    int32_t TFTP_LowestUDPPort;
    int32_t TFTP_HighestUDPPort;
    char QUILO_LogFile[260];
    char SYSLOG_SaveLogToFile[260];
    int32_t SYSLOG_ForwardLogToPipe;
    char TFTP_MulticastAddress[16];
    int32_t TFTP_MulticastPort;
    int32_t DHCP_PersistantLeases;
    int32_t DHCP_PingAddress;
    char DHCP_LocalIP[16];
    int32_t QUILO_UseEventLog;
    char QUILO_ConsolePassword[12];
    int32_t TFTP_SupportForPortOption;
    int32_t TFTP_IgnoreLastPacketAck;
    char FTP_LocalIP[16];
    int32_t FTP_Port;
    int32_t FTP_LowestDataPort;
    int32_t FTP_HighestDataPort;
    int32_t FTP_Anonymous;
    char FTP_Usr1Name[32];
    char FTP_Usr1Pass[32];
    char FTP_Usr2Name[32];
    char FTP_Usr2Pass[32];
    char FTP_Usr3Name[32];
    char FTP_Usr3Pass[32];
    char FTP_AnonymousRootDirectory[260];
    char FTP_RegiteredRootDirectory[260];
    char HTTP_LocalIP[16];
    int32_t HTTP_Port;
    char HTTP_DefaultPage[256];
    int32_t HTTP_AllowFileBrowsing;
    char HTTP_RootDir[260];
    int32_t HTTP_TruncateGETFileName64;
    char NFS_LocalIP[16];
    char NFS_RootDir[260];
    char NFS_ExportName[260];
    int32_t NFS_SecurityLevel;
    int32_t NFS_Transport;
    int32_t NFS_Version;
    int32_t NFS_UserID;
    int32_t NFS_GroupID;
    int32_t NFS_MountdPort;
    int32_t NFS_NFSdPort;
    char DNS_LocalIP[16];
    char SYS_LOGLocalIP[16];
    char SNTP_LocalIP[16];
    int32_t TFTP_MaxSimultaneousTransfers;
    char WorkingDirectory[260];
    int32_t TftpListenerWaitMs;
    int32_t Reserved3320;
    uint16_t ConsolePort;
};
#pragma pack(pop)

inline constexpr size_t kSettingsImageSize = 3326;
static_assert(sizeof(SettingsImage) == kSettingsImageSize);
static_assert(offsetof(SettingsImage, LogLevel) == 260);
static_assert(offsetof(SettingsImage, TFTP_ErrorSimulator) == 284);
static_assert(offsetof(SettingsImage, TFTP_SecurityLevel) == 484);
static_assert(offsetof(SettingsImage, QUILO_HideWnd) == 492);
static_assert(offsetof(SettingsImage, TFTP_DirTextFile) == 508);
static_assert(offsetof(SettingsImage, TFTP_TranslateUnixFileNames) == 520);
static_assert(offsetof(SettingsImage, TFTP_LocalIP) == 532);
static_assert(offsetof(SettingsImage, QUILO_Services) == 548);
static_assert(offsetof(SettingsImage, QUILO_LogFile) == 560);
static_assert(offsetof(SettingsImage, SYSLOG_SaveLogToFile) == 820);
static_assert(offsetof(SettingsImage, SYSLOG_ForwardLogToPipe) == 1080);
static_assert(offsetof(SettingsImage, TFTP_MulticastAddress) == 1084);
static_assert(offsetof(SettingsImage, TFTP_MulticastPort) == 1100);
static_assert(offsetof(SettingsImage, DHCP_PersistantLeases) == 1104);
static_assert(offsetof(SettingsImage, DHCP_LocalIP) == 1112);
static_assert(offsetof(SettingsImage, QUILO_UseEventLog) == 1128);
static_assert(offsetof(SettingsImage, QUILO_ConsolePassword) == 1132);
static_assert(offsetof(SettingsImage, TFTP_SupportForPortOption) == 1144);
static_assert(offsetof(SettingsImage, FTP_LocalIP) == 1152);
static_assert(offsetof(SettingsImage, FTP_Port) == 1168);
static_assert(offsetof(SettingsImage, FTP_Usr1Name) == 1184);
static_assert(offsetof(SettingsImage, FTP_Usr3Pass) == 1344);
static_assert(offsetof(SettingsImage, FTP_AnonymousRootDirectory) == 1376);
static_assert(offsetof(SettingsImage, FTP_RegiteredRootDirectory) == 1636);
static_assert(offsetof(SettingsImage, HTTP_LocalIP) == 1896);
static_assert(offsetof(SettingsImage, HTTP_Port) == 1912);
static_assert(offsetof(SettingsImage, HTTP_DefaultPage) == 1916);
static_assert(offsetof(SettingsImage, HTTP_AllowFileBrowsing) == 2172);
static_assert(offsetof(SettingsImage, HTTP_RootDir) == 2176);
static_assert(offsetof(SettingsImage, HTTP_TruncateGETFileName64) == 2436);
static_assert(offsetof(SettingsImage, NFS_LocalIP) == 2440);
static_assert(offsetof(SettingsImage, NFS_RootDir) == 2456);
static_assert(offsetof(SettingsImage, NFS_ExportName) == 2716);
static_assert(offsetof(SettingsImage, NFS_SecurityLevel) == 2976);
static_assert(offsetof(SettingsImage, NFS_NFSdPort) == 3000);
static_assert(offsetof(SettingsImage, DNS_LocalIP) == 3004);
static_assert(offsetof(SettingsImage, SYS_LOGLocalIP) == 3020);
static_assert(offsetof(SettingsImage, SNTP_LocalIP) == 3036);
static_assert(offsetof(SettingsImage, TFTP_MaxSimultaneousTransfers) == 3052);
static_assert(offsetof(SettingsImage, WorkingDirectory) == 3056);
static_assert(offsetof(SettingsImage, TftpListenerWaitMs) == 3316);
static_assert(offsetof(SettingsImage, Reserved3320) == 3320);
static_assert(offsetof(SettingsImage, ConsolePort) == 3324);

// One consistent view of the live settings. A service takes one per request,
// transfer or datagram batch and reads only from it, so that a console
// replacing the settings meanwhile never shows it half of each. Never null.
std::shared_ptr<const SettingsImage> CurrentSettings();

// Publishes a new image whole; readers holding the old one keep it until they
// let go. Writers are serialised, so two changes never lose one another.
void PublishSettings(const SettingsImage& image);
// Copies the live image, lets change edit the copy and publishes it, all under
// the writers' lock (one field changed without losing a concurrent change).
void UpdateSettings(const std::function<void(SettingsImage&)>& change);

// The log level of the live image, readable on every log call without taking
// a snapshot (kept equal to CurrentSettings()->LogLevel by every publish).
int32_t CurrentLogLevel();

// The built-in defaults of every field.
SettingsImage DefaultSettings();
// Publishes the built-in defaults (process start, tests).
void ApplyDefaultSettings();

inline constexpr int kSettingText = 1;
inline constexpr int kSettingInt = 4;

// One scalar key of the settings file.
struct SettingRecord {
    const char* keyPath;
    const char* keyName;
    size_t offset;  // into SettingsImage
    int type;       // kSettingText or kSettingInt
    int size;       // text: buffer bytes including the terminating zero; integer: 4
    const char* defaultText;
    int32_t defaultInt;
};

inline constexpr size_t kSettingsTableSize = 64;
extern const SettingRecord SettingsTable[kSettingsTableSize];

// Address of a record's field inside an image.
void* SettingVariable(SettingsImage& image, const SettingRecord& record);
const void* SettingVariable(const SettingsImage& image, const SettingRecord& record);

// Copies text into a fixed field, cut to its size and zero-terminated.
template <size_t N>
void CopySettingText(char (&field)[N], const char* text);

}  // namespace quilo

#include <cstring>
template <size_t N>
void quilo::CopySettingText(char (&field)[N], const char* text) {
    std::strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}
