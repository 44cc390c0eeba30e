/*
 * Connects the HTTP server to the service. HttpServiceThread builds a CHTTPServer from the current
 * settings, installs the two event handlers, starts the server and keeps it alive until the
 * service stops. The handlers turn each event into one log line at kHttpLogLevel. Answer events
 * also become an HttpActivityRecord sent to the console. ServerCall and ClientCall map
 * system-error events to the call name that is logged, and kAnswerLines maps answer events to
 * their line format and status text.
 */
#include "fileserv/http_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/console_channel.h"
#include "core/console_messages.h"
#include "core/log.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "fileserv/http_server.h"

namespace quilo::fileserv {
namespace {

// Every line of the HTTP service, answers included, shows at the lowest threshold.
constexpr int kHttpLogLevel = kLogError;
// Passed to Start as idleTimeoutMs.
constexpr uint32_t kClientIdleMs = 10000;
// Delay before the server is built; a stop during the delay ends the thread without starting it.
constexpr int kStartDelayMs = 1500;

// An empty HTTP_LocalIP is shown as INADDR_ANY in messages.
std::string Interface(const SettingsImage& settings) {
    return settings.HTTP_LocalIP[0] ? std::string(settings.HTTP_LocalIP) : std::string("INADDR_ANY");
}

// Bounded copy into a fixed char field: at most size-1 bytes, always NUL-terminated, so a 300-byte
// resource keeps 259 bytes in a 260-byte field. size must be at least 1.
void Copy(char* field, size_t size, const char* text) {
    const size_t length = std::min(std::strlen(text), size - 1);
    std::memcpy(field, text, length);
    field[length] = '\0';
}

void LogSystemError(const char* call, const ErrorInfo& info) {
    LogLine(kHttpLogLevel, "HTTP Err: %s SysError: %s  Function: %s  Line: %d", call, info.text, info.function,
            info.line);
}

// Shows one message per kind of bind failure: interface not available, port in use, or any other.
void ReportBindFailure(int code, const SettingsImage& settings) {
    const std::string where = Interface(settings);
    if (code == kEvBindNotAvailable) {
        ReportError("Error \n\nQuilo tried to bind the %s port\nto the interface %s\nwhich is not available for this "
                    "host\nEither remove the %s service or suppress %s interface assignation",
                    "HTTP", where.c_str(), "HTTP", where.c_str());
    } else if (code == kEvBindInUse) {
        ReportError("Error \n\nQuilo cannot bind the %s port\nan application is already listening on this port\n",
                    "HTTP");
    } else {
        ReportError("Error \n\nQuilo tried to bind the port # %s protocol %s\nto the interface %s\n but failed\n",
                    std::to_string(settings.HTTP_Port).c_str(), "HTTP", where.c_str());
    }
}

// Returns nullptr for codes that are not server system-error events, and HttpServerEvent then logs
// nothing for them.
const char* ServerCall(int code) {
    switch (code) {
        case kEvRunFailed: return "_beginthreadex()";
        case kEvWaitTimeout: return "WaitForSingleObject()";
        case kEvShutdownWait: return "WaitForMultipleObjects()";
        case kEvTerminate: return "TerminateThread()";
        case kEvSocketLibrary: return "WSAStartup()";
        case kEvSocketCreate: return "WSASocket()";
        case kEvBindNotAvailable:
        case kEvBindInUse:
        case kEvBindOther: return "bind()";
        case kEvListen: return "listen()";
        case kEvCreateEvent: return "WSACreateEvent()";
        case kEvSelectAccept: return "WSAEventSelect()";
        case kEvAcceptWait: return "WSAWaitForMultipleEvents()";
        case kEvAcceptEnum: return "WSAEnumNetworkEvents()";
        case kEvAccept: return "WSAAccept()";
        default: return nullptr;
    }
}

// Returns nullptr for codes that are not client system-error events, so HttpClientEvent goes on to
// the bad-request and answer checks.
const char* ClientCall(int code) {
    switch (code) {
        case kEvThreadCreate: return "_beginthreadex()";
        case kEvClientEvent: return "WSACreateEvent()";
        case kEvClientSelect: return "WSAEventSelect()";
        case kEvClientWait: return "WSAWaitForMultipleEvents()";
        case kEvClientEnum: return "WSAEnumNetworkEvents()";
        case kEvTransmit: return "TransmitFile()";
        case kEvReceive: return "WSARecv()";
        default: return nullptr;
    }
}

struct AnswerLine {
    int code;
    const char* format;  // resource, then client address
    const char* status;
};
constexpr AnswerLine kAnswerLines[] = {
    {kEvNotFound, "HTTP Err: 404 Resource not found. [%s] Client [%s]", "404 Resource not found"},
    {kEvBadRange, "HTTP Err: 416 Requested range not satisfiable. [%s] Client [%s]", "416 Requested range not satisfiable"},
    {kEvServed, "HTTP Inf: 200 OK. Resource [%s] Client [%s] ", "200 OK"},
    {kEvServedRange, "HTTP Inf: 206 OK. Resource [%s] Client [%s] ", "206 OK"},
    {kEvForbidden, "HTTP Err: 303 Forbidden. [%s] Client [%s] ", "303 Forbidden"},
    {kEvMoved, "HTTP Inf: 301 Moved Permanently. [%s] Client [%s] ", "301 Moved Permanently"},
    {kEvListing, "HTTP Inf: 200 OK. Browse Page [%s] Client [%s] ", "200 OK Browse Page"},
    {kEvNotImplemented, "HTTP Err: 501 Not Implemented. Method [%s] Client [%s] ", "501 Not Implemented"},
};

// The record is sent only after the console is verified, with each field cut to its size in
// HttpActivityRecord.
void SendRecord(const char* client, const char* resource, const char* status) {
    if (!ConsoleVerified()) return;
    HttpActivityRecord record{};
    Copy(record.client, sizeof record.client, client);
    Copy(record.resource, sizeof record.resource, resource);
    Copy(record.status, sizeof record.status, status);
    SendToConsole(kMsgHttpRecord, &record, sizeof record, true);
}

}  // namespace

// Events without ErrorInfo are dropped; the start events carry the root in info->text.
void HttpServerEvent(int code, const ErrorInfo* info) {
    if (!info) return;
    const auto settings = CurrentSettings();
    if (code == kEvStarted) {
        LogLine(kHttpLogLevel, "HTTP Inf: Server started OK on port [%d] at [%s] offering publicly [%s]",
                settings->HTTP_Port, Interface(*settings).c_str(), info->text);
        return;
    }
    if (code == kEvStartFailed) {
        LogLine(kHttpLogLevel, "HTTP Err: Server failed starting at [%s] offering publicly [%s]", settings->HTTP_LocalIP,
                info->text);
        return;
    }
    if (code == kEvSocketVersion) {
        LogLine(kHttpLogLevel, "HTTP Err: Required Socket version not available  Function: %s  Line: %d",
                info->function, info->line);
        return;
    }
    const char* call = ServerCall(code);
    if (!call) return;
    LogSystemError(call, *info);
    // The range check relies on the three bind codes being consecutive.
    if (code >= kEvBindNotAvailable && code <= kEvBindOther) ReportBindFailure(code, *settings);
}

// Checks run in order: thread not found, system-call events, bad request, then the answer table. A
// code that matches none of them is ignored.
void HttpClientEvent(int code, const ClientContext* client, const ErrorInfo* info) {
    if (!info) return;
    if (code == kEvThreadNotFound) {
        LogLine(kHttpLogLevel, "HTTP Err: Thread not found in the list  Function: %s  Line: %d", info->function,
                info->line);
        return;
    }
    if (const char* call = ClientCall(code)) {
        LogSystemError(call, *info);
        return;
    }
    // Without a client, an empty address is logged.
    const char* address = client ? client->address : "";
    if (code == kEvBadRequest) {
        LogLine(kHttpLogLevel, "HTTP Err: Bad format request. Client [%s] ", address);
        SendRecord(address, "", "Bad format requestd");
        return;
    }
    for (const AnswerLine& line : kAnswerLines) {
        if (line.code != code) continue;
        LogLine(kHttpLogLevel, line.format, info->text, address);
        SendRecord(address, info->text, line.status);
        return;
    }
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    // Does nothing when the limit cannot be read or the soft limit is already at the hard one; a
    // failing setrlimit leaves the limit as it was.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void HttpServiceThread() {
    RaiseDescriptorLimit();
    auto stop = ServiceStopEvent(kHttp);
    // Waits kStartDelayMs on the stop event, or sleeps that long when there is none; true means a
    // stop was signalled.
    const bool stoppedEarly = stop ? stop->Wait(kStartDelayMs) : (SleepMs(kStartDelayMs), false);
    if (!stoppedEarly && ServiceRunning(kHttp)) {
        const auto settings = CurrentSettings();
        auto server = std::make_unique<CHTTPServer>();
        server->SetServerEventHandler(HttpServerEvent);
        server->SetClientEventHandler(HttpClientEvent);
        server->SetBrowsing(settings->HTTP_AllowFileBrowsing != 0);
        server->SetTruncate(settings->HTTP_TruncateGETFileName64 != 0);
        // A text that is no address binds nothing, which the bind failure reports.
        uint32_t address = htonl(INADDR_ANY);
        // An address that does not parse becomes INADDR_NONE.
        if (settings->HTTP_LocalIP[0] && ::inet_pton(AF_INET, settings->HTTP_LocalIP, &address) != 1)
            address = htonl(INADDR_NONE);
        // Ports outside 1 to 65535 fall back to 80.
        const int port = settings->HTTP_Port > 0 && settings->HTTP_Port <= 65535 ? settings->HTTP_Port : 80;
        if (server->Start(address, settings->HTTP_RootDir, settings->HTTP_DefaultPage, static_cast<uint16_t>(port),
                          kClientIdleMs)) {
            // Polls the running flag: without a stop event it sleeps 100 ms per check, and with
            // one a signal ends the loop at once, otherwise the flag is rechecked each second.
            while (ServiceRunning(kHttp)) {
                if (!stop) SleepMs(100);
                else if (stop->Wait(1000)) break;
            }
            // Destroying the server stops it through its destructor before the thread ends.
            server.reset();
            SleepMs(50);
        } else {
            // A failed start marks the service as not running.
            SetServiceRunning(kHttp, false);
        }
    }
    TraceLine("Thread Inf: HTTP thread ends here\n");
}

}  // namespace quilo::fileserv
