#include "core/startup.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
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
#include "platform/system_info.h"

namespace quilo {
namespace {

std::atomic<bool> g_stopRequested{false};

void SendStopSignal() { ::kill(::getpid(), SIGTERM); }

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void Shutdown() {
    SetShuttingDown(true);
    std::lock_guard lock(LifecycleMutex());
    StopServices(false);
}

}  // namespace

CommandLineOptions ParseCommandLine(const std::vector<std::string>& tokens) {
    CommandLineOptions options;
    if (tokens.size() == 2 && ::strcasecmp(tokens[1].c_str(), "-uninstall") == 0) options.uninstall = true;
    const size_t last = std::min<size_t>(tokens.size(), 31);
    for (size_t i = 1; i < last; ++i) {
        if (tokens[i].find("-kill") != std::string::npos) options.kill = true;
    }
    for (size_t i = 1; i < last; ++i) {
        const std::string& token = tokens[i];
        if (token.size() < 1 || token[0] != '-' || i + 1 >= last) continue;
        const char letter = token.size() > 1 ? token[1] : '\0';
        const char* variable = letter == 'i' ? "QUILO_INI" : letter == 'l' ? "QUILO_LOG" : letter == 's' ? "QUILO_DIR" : nullptr;
        if (!variable) continue;
        options.environment.emplace_back(variable, tokens[i + 1]);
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

void RunStartup(int initialWaitMs) {
    SleepMs(initialWaitMs);
    const char* level = std::getenv("QUILO_LOG");
    UpdateSettings([&](SettingsImage& s) { s.LogLevel = level ? std::atoi(level) : 8; });
    IniPath = ComputeIniPath();
    LoadSettings();
    std::lock_guard lock(LifecycleMutex());
    if (g_stopRequested) return;
    StartServices(false);
}

void RequestProcessExit() { SendStopSignal(); }

int QuiloMain(int argc, char** argv) {
    std::vector<std::string> tokens(argv, argv + argc);
    CommandLineOptions options = ParseCommandLine(tokens);
    if (options.uninstall) {
        ResetSettings();
        return 0;
    }
    for (const auto& [variable, value] : options.environment) ::setenv(variable.c_str(), value.c_str(), 1);

    // Every thread inherits the blocked stop signals; only this one takes them.
    sigset_t stops = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    InstanceLock lock(RuntimeDirectory());
    if (options.kill) {
        KillRunningInstance(lock);
        return 0;
    }
    if (!lock.Acquire()) {
        ShowMessageBox(nullptr, "Quilo is already running", kProgramTitle, kMbIconInformation);
        return 0;
    }
    const char* echo = std::getenv("QUILO_LOG_STDERR");
    SetLogEcho(echo ? std::atoi(echo) != 0 : ::isatty(2) != 0);
    SetCloseRequestHandler(SendStopSignal);
    InstallCoreEntries();

    std::thread(RunStartup, 500).detach();

    int signal = 0;
    while (::sigwait(&stops, &signal) != 0) {
    }
    g_stopRequested = true;
    Shutdown();
    SleepMs(600);
    TraceLine("That's all folks\n");
    return 0;
}

}  // namespace quilo
