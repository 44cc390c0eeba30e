/*
 * Turns the FTP service's events into log lines and, for the client events the console follows,
 * into fixed-size activity records. ServiceEventHandlers hands the three switch functions to the
 * server as one bundle. Each case writes at most one log line and may call SendFtpRecord, which
 * packs address, argument and action text into a zeroed 676-byte record and sends it only while
 * the console is verified.
 */
#include "fileserv/ftp_events.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/console_channel.h"
#include "core/console_messages.h"
#include "core/log.h"

namespace quilo::fileserv {
namespace {

// At most size - 1 bytes are copied, so the field's last byte keeps the zero of the record and
// ends the text; a longer text is cut, e.g. a 20-character address in the 16-byte field keeps 15
// characters.
void CopyField(std::array<char, kFtpRecordSize>& record, size_t offset, size_t size, const std::string& text) {
    std::memcpy(record.data() + offset, text.data(), std::min(text.size(), size - 1));
}

// Used only by the command, reply and connection-level cases that may arrive before a login; other
// cases print userName as given, even when empty.
const char* ShownUser(const FtpClientEventInfo& info) {
    return info.userName.empty() ? "(Not logged in)" : info.userName.c_str();
}

void OnClient(FtpClientEvent event, const FtpClientEventInfo& info) {
    const char* address = info.clientAddress.c_str();
    const char* user = info.userName.c_str();
    const char* text = info.text.c_str();
    // Every case returns straight after its output; events about the connection as a whole send an
    // empty argument, the others send the event text as the argument.
    switch (event) {
        case FtpClientEvent::NewClient:
            LogLine(kLogEvent, "FTP  Inf: New client; IP [%s] Server IP [%s]", address, info.serverAddress.c_str());
            return;
        case FtpClientEvent::ClientDeleted: LogLine(kLogEvent, "FTP  Inf: Client IP [%s] has been deleted", address); return;
        case FtpClientEvent::ClientDisconnected:
            LogLine(kLogEvent, "FTP  Inf: Client IP [%s] has been disconnected", address);
            SendFtpRecord(info.clientAddress, {}, "Client disconnected");
            return;
        case FtpClientEvent::LoggedIn:
            LogLine(kLogEvent, "FTP  Inf: Client IP [%s] has logged-in as %s", address, text);
            // The new name comes in text, not userName, so the action carries it and the record's
            // argument stays empty.
            SendFtpRecord(info.clientAddress, {}, FormatMessage("Logged as [%s]", text));
            return;
        case FtpClientEvent::UploadStarts:
            LogLine(kLogEvent, "FTP  Inf: Client %s IP [%s] is uploading %s", user, address, text);
            SendFtpRecord(info.clientAddress, info.text, FormatMessage("Upload [%s]", user));
            return;
        case FtpClientEvent::DownloadStarts:
            LogLine(kLogEvent, "FTP  Inf: Client [%s] IP [%s] is downloading %s", user, address, text);
            SendFtpRecord(info.clientAddress, info.text, FormatMessage("Download [%s]", user));
            return;
        case FtpClientEvent::ListingStarts:
            LogLine(kLogEvent, "FTP  Inf: Client [%s] IP [%s] is listing %s", user, address, text);
            SendFtpRecord(info.clientAddress, info.text, FormatMessage("Listing [%s]", user));
            return;
        // A directory change reaches only the console; no log line is written for it.
        case FtpClientEvent::DirectoryChanged:
            SendFtpRecord(info.clientAddress, info.text, FormatMessage("CD [%s]", user));
            return;
        case FtpClientEvent::CommandReceived:
            LogLine(kLogEvent, "FTP  Inf: Received from [%s] (%s)>  %s", ShownUser(info), address, text);
            SendFtpRecord(info.clientAddress, info.text, FormatMessage("Rcv Command [%s]", ShownUser(info)));
            return;
        case FtpClientEvent::ReplySent:
            LogLine(kLogEvent, "FTP  Inf: Sent to [%s] (%s)>  %s", ShownUser(info), address, text);
            SendFtpRecord(info.clientAddress, info.text, FormatMessage("Sent [%s]", ShownUser(info)));
            return;
        case FtpClientEvent::TooManyTries:
            LogLine(kLogError, "FTP  Warn: Too many pass tries for (%s)", address);
            SendFtpRecord(info.clientAddress, {}, "Too many pass tries");
            return;
        case FtpClientEvent::ClntReceived:
            LogLine(kLogEvent, "FTP  Inf: Client IP [%s] has proceed the CLNT FTP command: %s", address, text);
            SendFtpRecord(info.clientAddress, info.text, FormatMessage("CLNT FTP command: [%s]", text));
            return;
        // A failed SITE command is logged at error level only; the console gets no record for it.
        case FtpClientEvent::SiteFailed:
            LogLine(kLogError, "FTP  Err: Client IP [%s] SITE command: %s failed", address, text);
            return;
    }
}

void OnUser(FtpUserEvent event, const FtpUserEventInfo& info) {
    switch (event) {
        case FtpUserEvent::Created:
            // The password itself never reaches the log.
            LogLine(kLogEvent, "FTP  Inf: New user created; Name:[%s] Password:[%s] ", info.name.c_str(),
                    info.password.empty() ? "" : "********");
            return;
        case FtpUserEvent::Deleted: LogLine(kLogEvent, "FTP  Inf: User [%s] has been deleted", info.name.c_str()); return;
        case FtpUserEvent::InvalidRoot:
            LogLine(kLogError, "FTP  Err: Creating User [%s] invalid root directory [%s]", info.name.c_str(),
                    info.root.c_str());
            return;
    }
}

void OnServer(FtpServerEvent event, const FtpServerEventInfo& info) {
    const char* address = info.address.c_str();
    // Converted once, since only the bind cases print it.
    const std::string port = std::to_string(info.port);
    switch (event) {
        case FtpServerEvent::StoppedListening: LogLine(kLogEvent, "FTP  Inf: Stopped listening"); return;
        case FtpServerEvent::Accepting: LogLine(kLogEvent, "FTP  Inf: Accepting incoming connections"); return;
        case FtpServerEvent::StoppedAccepting: LogLine(kLogEvent, "FTP  Inf: Stopped accepting incoming connections"); return;
        case FtpServerEvent::NoMemory: LogLine(kLogError, "FTP  Err: The CFtpServer class could not allocate memory"); return;
        case FtpServerEvent::NoThread: LogLine(kLogError, "FTP  Err: The CFtpServer class could not create a thread"); return;
        // Each bind case also raises a message through ReportError, with the service name and
        // address filled into its format.
        case FtpServerEvent::BindInUse:
            LogLine(kLogError, "FTP  Err: bind() IP address [%s] port %s already in use", address, port.c_str());
            ReportError("Error \n\nQuilo cannot bind the %s port\nan application is already listening on this port\n",
                        "FTP");
            return;
        case FtpServerEvent::BindNotAvailable:
            LogLine(kLogError, "FTP  Err: bind() IP address [%s] not available", address);
            ReportError("Error \n\nQuilo tried to bind the %s port\nto the interface %s\nwhich is not available for "
                        "this host\nEither remove the %s service or suppress %s interface assignation",
                        "FTP", address, "FTP", address);
            return;
        case FtpServerEvent::BindFailed:
            LogLine(kLogError, "FTP  Err: bind() failed, IP address [%s] port %s", address, port.c_str());
            ReportError("Error \n\nQuilo tried to bind the port # %s protocol %s\nto the interface %s\n but failed\n",
                        port.c_str(), "FTTP", address);
            return;
    }
}

}  // namespace

void SendFtpRecord(const std::string& address, const std::string& argument, const std::string& action) {
    // With no verified console nothing is built; the handler's log line has already been written
    // regardless.
    if (!ConsoleVerified()) return;
    // Value-initialised, so every byte not copied stays zero and terminates its field.
    std::array<char, kFtpRecordSize> record{};
    CopyField(record, 0, 16, address);
    // 16 + 260 = 276 and 276 + 400 = 676 = kFtpRecordSize, so the action field ends exactly at the
    // end of the record.
    CopyField(record, 16, 260, argument);
    CopyField(record, 276, 400, action);
    SendToConsole(kMsgFtpRecord, record.data(), record.size(), true);
}

// The handlers keep no state of their own; all they print comes from the info argument of each
// call.
FtpEventHandlers ServiceEventHandlers() { return FtpEventHandlers{OnServer, OnUser, OnClient}; }

}  // namespace quilo::fileserv
