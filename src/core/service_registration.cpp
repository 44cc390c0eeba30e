/*
 * Binds the program's service records into the core. RegisterServices stores each thread entry in
 * the service table, keeps the settings-loaded calls in record order and merges the console hooks.
 * NotifySettingsLoaded later runs those calls. The call list sits behind a mutex because
 * registration may be repeated.
 */
#include "core/service_registration.h"

#include <mutex>
#include <vector>

namespace quilo {
namespace {

struct Registered {
    std::mutex mutex;
    std::vector<void (*)()> settingsLoaded;
};

Registered& TheRegistered() {
    static Registered registered;
    return registered;
}

// A later record's command replaces an earlier one's; empty fields add nothing.
void MergeConsole(ConsoleCommandHooks& into, const ConsoleCommandHooks& from) {
    if (from.abortTftpTransfer) into.abortTftpTransfer = from.abortTftpTransfer;
    if (from.dhcpSettingsBlock) into.dhcpSettingsBlock = from.dhcpSettingsBlock;
    if (from.storeDhcpSettings) into.storeDhcpSettings = from.storeDhcpSettings;
    if (from.deleteLease) into.deleteLease = from.deleteLease;
}

}  // namespace

void RegisterServices(std::span<const ServiceRegistration> services) {
    ConsoleCommandHooks console;
    std::vector<void (*)()> settingsLoaded;
    for (const auto& service : services) {
        if (service.index >= 0 && service.entry) SetServiceEntry(service.index, service.entry);
        if (service.onSettingsLoaded) settingsLoaded.push_back(service.onSettingsLoaded);
        MergeConsole(console, service.console);
    }
    SetConsoleCommandHooks(console);
    auto& registered = TheRegistered();
    std::lock_guard lock(registered.mutex);
    registered.settingsLoaded = std::move(settingsLoaded);
}

void NotifySettingsLoaded() {
    std::vector<void (*)()> calls;
    {
        auto& registered = TheRegistered();
        std::lock_guard lock(registered.mutex);
        calls = registered.settingsLoaded;
    }
    // The calls run on a copy and outside the lock, so a call that registers again does not
    // deadlock.
    for (auto call : calls) call();
}

}  // namespace quilo
