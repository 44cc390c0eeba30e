/*
 * Parses the command line into environment variables, blocks SIGINT and SIGTERM in every thread,
 * takes the instance lock, sets up log echo, and starts RunStartup on a detached thread. The main
 * thread then waits in sigwait for a stop signal and shuts the services down. RunStartup loads
 * settings, may give up root for a service user, starts services and reports readiness.
 * LifecycleMutex keeps startup and shutdown from overlapping, and g_stopRequested makes a startup
 * that gets the mutex after a stop return without starting anything.
 */
#include "core/startup.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/local_addresses.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "core/settings_store.h"
#include "core/version.h"
#include "platform/event.h"
#include "platform/instance_lock.h"
#include "platform/privileges.h"
#include "platform/service_manager.h"
#include "platform/system_info.h"

namespace quilo {
namespace {

// Set by the main thread after sigwait; read by the startup thread under LifecycleMutex.
std::atomic<bool> g_stopRequested{false};

// Raising SIGTERM sends every stop through the main thread's sigwait and Shutdown; every thread
// blocks it, so it stays pending until sigwait takes it.
void SendStopSignal() { ::kill(::getpid(), SIGTERM); }

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// The notice and the flag are given before taking LifecycleMutex, so they take effect even while
// RunStartup still holds it; StopServices waits for startup to end.
void Shutdown() {
    NotifyServiceManager("STOPPING=1");
    SetShuttingDown(true);
    std::lock_guard lock(LifecycleMutex());
    StopServices(false);
}

}  // namespace

CommandLineOptions ParseCommandLine(const std::vector<std::string>& tokens) {
    CommandLineOptions options;
    // Only as the sole argument, in any case: "quilo -UNINSTALL" counts, "quilo -uninstall -x"
    // does not.
    if (tokens.size() == 2 && ::strcasecmp(tokens[1].c_str(), "-uninstall") == 0) options.uninstall = true;
    // Only tokens 1 to 30 are looked at.
    const size_t last = std::min<size_t>(tokens.size(), 31);
    for (size_t i = 1; i < last; ++i) {
        // A substring match: "--kill" also sets it.
        if (tokens[i].find("-kill") != std::string::npos) options.kill = true;
    }
    for (size_t i = 1; i < last; ++i) {
        const std::string& token = tokens[i];
        // An option needs a value before the limit; a trailing "-i" is ignored.
        if (token.size() < 1 || token[0] != '-' || i + 1 >= last) continue;
        // Only the second character selects: "-ini" acts as "-i". With {quilo, -s, /srv, -x, y},
        // QUILO_DIR=/srv; "-x" matches nothing and "y" does not start with '-'.
        const char letter = token.size() > 1 ? token[1] : '\0';
        const char* variable = letter == 'i'   ? "QUILO_INI"
                               : letter == 'l' ? "QUILO_LOG"
                               : letter == 's' ? "QUILO_DIR"
                               : letter == 'u' ? "QUILO_USER"
                                               : nullptr;
        if (!variable) continue;
        options.environment.emplace_back(variable, tokens[i + 1]);
        // Skips the value, so a value such as "-l" after "-i" is not read as an option.
        ++i;
    }
    return options;
}

std::mutex& LifecycleMutex() {
    static std::mutex mutex;
    return mutex;
}

void InstallCoreEntries() {
    SetServiceEntry(kRegistry, RegistryThread);
    SetServiceEntry(kScheduler, IpPoolingThread);
}

namespace {

// A newcomer who mistyped -i should learn it from the first line.
void ReportSettingsFile() {
    if (::access(IniPath.c_str(), F_OK) == 0) {
        LogLine(kLogEvent, "Quilo Inf: settings read from %s", IniPath.c_str());
    } else {
        LogLine(kLogEvent, "Quilo Inf: %s does not exist: built-in defaults, the file is created when a setting is saved",
                IniPath.c_str());
    }
}

// -u USER, else the ini key QUILO_User; empty: stay as started.
std::string ServiceUser() {
    if (const char* user = std::getenv("QUILO_USER"); user && *user) return user;
    // Zeroed, so a missing key leaves an empty name, meaning stay as started.
    char text[64] = {};
    ReadSetting("SOFTWARE\\QUILO", "QUILO_User", text, sizeof text, kSettingText, IniPath);
    text[sizeof text - 1] = '\0';
    return text;
}

// Binds the fixed ports as the user Quilo was started as, then becomes the
// service user for good. False when the change failed half way: the process
// must not go on serving as root when it was told not to.
bool GiveUpRoot(const std::string& user) {
    PrebindServiceSockets();
    AccountIds ids;
    // Files are handed over only when the account is found and the effective uid is 0.
    if (LookUpAccount(user, ids) && ::geteuid() == 0) {
        // Files the services append to as the new user, and the run-time
        // directory Quilo made for itself (console port file).
        const auto settings = CurrentSettings();
        HandOverFile(settings->QUILO_LogFile, ids);
        HandOverFile(settings->SYSLOG_SaveLogToFile, ids);
        if (RuntimeDirectory() == "/run/quilo") HandOverDirectory("/run/quilo", ids);
    }
    std::string error;
    // A failure here makes RunStartup stop the whole process.
    if (!DropPrivileges(user, RetainedCapabilities{}, error)) {
        ReportError("Quilo Err: Couldn't run as %s: %s", user.c_str(), error.c_str());
        return false;
    }
    LogLine(kLogEvent, "Quilo Inf: running as %s (uid %d, gid %d), ports bound, keeping CAP_NET_BIND_SERVICE and CAP_NET_RAW",
            user.c_str(), static_cast<int>(::getuid()), static_cast<int>(::getgid()));
    return true;
}

// One line per running service saying where it listens and what it serves.
void ReportServing() {
    const auto settings = CurrentSettings();
    const std::string root = WorkingDirectory();
    struct Line {
        int index;
        const char* name;
        const char* servedRoot;
        int port;
    };
    const Line lines[] = {
        {kDhcp, "DHCP", nullptr, ConfiguredPort(kDhcp)},
        {kPdhcp, "proxyDHCP", nullptr, ConfiguredPort(kPdhcp)},
        {kTftp, "TFTP", root.c_str(), ConfiguredPort(kTftp)},
        {kHttp, "HTTP", settings->HTTP_RootDir, settings->HTTP_Port},
        {kFtp, "FTP", settings->FTP_AnonymousRootDirectory, settings->FTP_Port},
        {kNfs, "NFS", settings->NFS_RootDir, settings->NFS_NFSdPort},
        {kSntp, "SNTP", nullptr, ConfiguredPort(kSntp)},
        {kDns, "DNS", nullptr, ConfiguredPort(kDns)},
        {kSyslog, "SYSLOG", nullptr, ConfiguredPort(kSyslog)},
    };
    for (const Line& line : lines) {
        if (!ServiceRunning(line.index)) continue;
        std::string address = LocalAddressText(line.index);
        // An empty address is printed as 0.0.0.0.
        if (address.empty()) address = "0.0.0.0";
        if (line.servedRoot) {
            LogLine(kLogEvent, "Quilo Inf: %s on %s:%d, root %s", line.name, address.c_str(), line.port,
                    *line.servedRoot ? line.servedRoot : "(none)");
        } else {
            LogLine(kLogEvent, "Quilo Inf: %s on %s:%d", line.name, address.c_str(), line.port);
        }
    }
}

}  // namespace

void RunStartup(int initialWaitMs) {
    SleepMs(initialWaitMs);
    const char* level = std::getenv("QUILO_LOG");
    // atoi gives 0 for a value that is not a number; unset gives 8.
    UpdateSettings([&](SettingsImage& s) { s.LogLevel = level ? std::atoi(level) : 8; });
    IniPath = ComputeIniPath();
    LoadSettings();
    ReportSettingsFile();
    // Held until services are started, so Shutdown's StopServices waits for them.
    std::lock_guard lock(LifecycleMutex());
    // A stop came in before this thread got the mutex: nothing is started.
    if (g_stopRequested) return;
    const std::string user = ServiceUser();
    if (!user.empty() && !GiveUpRoot(user)) {
        SendStopSignal();
        return;
    }
    StartServices(false);
    ReportServing();
    NotifyServiceManager("READY=1");
}

void RequestProcessExit() { SendStopSignal(); }

int QuiloMain(int argc, char** argv) {
    // tokens[0] is the program name, so options start at index 1.
    std::vector<std::string> tokens(argv, argv + argc);
    CommandLineOptions options = ParseCommandLine(tokens);
    if (options.uninstall) {
        // Runs before any lock or signal setup, and exits with 0 whatever ResetSettings returns.
        ResetSettings();
        return 0;
    }
    // Overwrites existing variables, so the command line wins; done before any thread starts.
    for (const auto& [variable, value] : options.environment) ::setenv(variable.c_str(), value.c_str(), 1);

    // Every thread inherits the blocked stop signals; only this one takes them.
    sigset_t stops = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    InstanceLock lock(RuntimeDirectory());
    if (options.kill) {
        // Handled before Acquire, so killing does not need the lock itself.
        KillRunningInstance(lock);
        return 0;
    }
    if (!lock.Acquire()) {
        // A lock file that cannot be opened (a run-time directory the user
        // may not write) is not another instance: say what is wrong.
        if (lock.Error() != 0) {
            std::fprintf(stderr, "quilo: cannot take the instance lock %s: %s\n", lock.path().c_str(),
                         std::strerror(lock.Error()));
            return 1;
        }
        ShowMessageBox(nullptr, "Quilo is already running", kProgramTitle, kMbIconInformation);
        return 0;
    }
    const char* echo = std::getenv("QUILO_LOG_STDERR");
    if (StandardErrorIsJournal()) {
        // The journal stamps each line itself.
        SetLogEcho(true);
        SetLogEchoTime(false);
    } else {
        // A non-zero QUILO_LOG_STDERR forces echo on and 0 forces it off; unset, echo only when
        // stderr is a terminal.
        SetLogEcho(echo ? std::atoi(echo) != 0 : ::isatty(2) != 0);
    }
    SetCloseRequestHandler(SendStopSignal);
    InstallCoreEntries();

    // Detached, so the main thread reaches sigwait at once and a stop during the 500 ms wait is
    // still taken.
    std::thread(RunStartup, 500).detach();

    int signal = 0;
    // A non-zero return is an error, so the wait is retried until a signal is taken.
    while (::sigwait(&stops, &signal) != 0) {
    }
    g_stopRequested = true;
    Shutdown();
    // Leaves the stopping services 600 ms before the process returns.
    SleepMs(600);
    TraceLine("That's all folks\n");
    return 0;
}

}  // namespace quilo
