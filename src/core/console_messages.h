/*
 * Numbers the records that travel on the console link. Kinds below 200 are reports from the
 * service side: log lines, boxes and per-service records. Kinds from 200 are commands the console
 * sends to be executed. The values are the codes carried on the link, so each must keep its
 * number.
 */
#pragma once
#include <cstdint>

namespace quilo {

// Message types on the console link.
enum ConsoleMessage : uint32_t {
    kMsgLogLine = 1,
    kMsgMessageBox = 2,
    kMsgErrorBox = 3,
    kMsgTftpTransferStart = 100,
    kMsgTftpTransferEnd = 101,
    kMsgTftpStatistics = 102,
    kMsgDhcpLeaseList = 103,
    kMsgSettingsImage = 104,
    kMsgDhcpSettings = 105,
    kMsgWorkingDirectory = 106,
    kMsgSyslog = 107,
    kMsgRunningServices = 108,
    kMsgInterfaceList = 109,
    kMsgEndOfInit = 110,
    kMsgDirectoryContent = 111,
    kMsgDnsAnswer = 112,
    kMsgBinlRecord = 113,
    kMsgProxyDhcpRecord = 114,
    kMsgFtpRecord = 115,
    kMsgHttpRecord = 116,
    kMsgSntpClient = 117,

    // Commands start at 200; none of the values here is 215, so the command numbers are not
    // contiguous.
    kCmdAbortTftpTransfer = 200,
    kCmdTerminateTftp = 201,
    kCmdTerminateDhcp = 202,
    kCmdStopServices = 203,
    kCmdSuspendServices = 204,
    kCmdStartServices = 205,
    kCmdAskDhcpSettings = 206,
    kCmdAskSettings = 207,
    kCmdStoreDhcpSettings = 208,
    kCmdStoreSettings = 209,
    kCmdRestoreDefaults = 210,
    kCmdChangeWorkingDirectory = 211,
    kCmdAskWorkingDirectory = 212,
    kCmdDeleteLease = 213,
    kCmdAskRunningServices = 214,
    kCmdAskInterfaces = 216,
    kCmdAskDirectoryContent = 217,
};

}  // namespace quilo
