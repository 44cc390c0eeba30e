/*
 * Runs the FTP service from the current settings. Serve builds a CFtpServer with fixed timeouts,
 * sets the data port range, and adds the anonymous user and up to three named accounts before it
 * listens and accepts. It then waits until the service is marked stopped or the stop event fires,
 * and stops the server and deletes its users. When no user could be added, or listening or
 * accepting fails, the service is marked not running and Serve returns.
 */
#include "fileserv/ftp_service.h"

#include <arpa/inet.h>

#include <string>

#include "core/log.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "fileserv/ftp_events.h"
#include "fileserv/ftp_server.h"
#include "platform/event.h"

namespace quilo::fileserv {
namespace {

// A silent client would hold its thread forever, so the service always sets
// the timeouts: before login, after it, and for a data connection that stops
// moving.
constexpr int kNoLoginTimeoutSeconds = 60;
constexpr int kIdleTimeoutSeconds = 900;
constexpr int kDataTimeoutSeconds = 300;

// Every other limit keeps its default: three password tries, no password delay, a 10 s passive
// wait and a 32768-byte store buffer.
FtpServerLimits ServiceLimits() {
    FtpServerLimits limits;
    limits.noLoginTimeout = kNoLoginTimeoutSeconds;
    limits.idleTimeout = kIdleTimeoutSeconds;
    limits.dataTimeout = kDataTimeoutSeconds;
    return limits;
}

// Creates the users the settings name; returns the text the start line shows
// for the anonymous and the registered root.
void AddUsers(CFtpServer& server, const SettingsImage& settings, std::string& publicRoot,
              std::string& restrictedRoot) {
    // The anonymous user has an empty password, so it logs in on USER alone, and it has only read
    // and list rights. publicRoot stays empty when AddUser refuses it.
    if (settings.FTP_Anonymous &&
        server.AddUser("anonymous", "", settings.FTP_AnonymousRootDirectory, kFtpAnonymousPrivileges))
        publicRoot = settings.FTP_AnonymousRootDirectory;
    const char* const accounts[3][2] = {{settings.FTP_Usr1Name, settings.FTP_Usr1Pass},
                                        {settings.FTP_Usr2Name, settings.FTP_Usr2Pass},
                                        {settings.FTP_Usr3Name, settings.FTP_Usr3Pass}};
    for (const auto& account : accounts) {
        // An account with an empty name or an empty password is skipped.
        if (!account[0][0] || !account[1][0]) continue;
        // All three accounts share one root and every privilege.
        if (server.AddUser(account[0], account[1], settings.FTP_RegiteredRootDirectory, kFtpAllPrivileges))
            restrictedRoot = settings.FTP_RegiteredRootDirectory;
    }
}

// Tests the running flag once a second. With an event it waits up to 1000 ms on that event and
// returns when it fires; without one it sleeps.
void WaitForStop(Event* stop) {
    while (ServiceRunning(kFtp)) {
        if (stop && stop->Wait(1000)) return;
        if (!stop) SleepMs(1000);
    }
}

void Serve(Event* stop) {
    const auto settings = CurrentSettings();
    CFtpServer server(ServiceEventHandlers(), ServiceLimits());
    const int first = settings->FTP_LowestDataPort;
    const int last = settings->FTP_HighestDataPort;
    // The settings give the lowest and highest port, and the server takes a first port and a
    // count: 1000 and 2000 give a count of 1000.
    if (first > 0 && last > first) server.SetDataPortRange(first, last - first);

    std::string publicRoot, restrictedRoot;
    AddUsers(server, *settings, publicRoot, restrictedRoot);
    const std::string localText = settings->FTP_LocalIP;
    // inet_addr yields network order, which StartListening expects.
    const uint32_t local = localText.empty() ? 0 : ::inet_addr(localText.c_str());
    const int port = settings->FTP_Port > 0 && settings->FTP_Port < 65536 ? settings->FTP_Port : 21;
    if (server.UserCount() == 0 || !server.StartListening(local, static_cast<uint16_t>(port))) {
        SetServiceRunning(kFtp, false);
        return;
    }
    LogLine(kLogEvent, "FTP  Inf: Server started OK at [%s] offering publicly [%s] restrictedly [%s] ",
            localText.empty() ? "INADDR_ANY" : localText.c_str(), publicRoot.c_str(), restrictedRoot.c_str());
    if (!server.StartAccepting()) {
        SetServiceRunning(kFtp, false);
        return;
    }
    WaitForStop(stop);
    server.Stop();
    server.DeleteAllUsers();
    SleepMs(50);
}

}  // namespace

void FtpServiceThread() {
    auto stop = ServiceStopEvent(kFtp);
    // The other services settle first; a stop meanwhile ends the thread.
    if (!(stop && stop->Wait(1500)) && ServiceRunning(kFtp)) Serve(stop.get());
    TraceLine("Thread Inf: FTP thread ends here\n");
}

}  // namespace quilo::fileserv
