#pragma once
#include <span>

#include "core/console_hooks.h"
#include "core/service_table.h"

namespace quilo {

// What one service brings to the process: the thread of its record in the
// service table, what it derives from the settings once they are loaded, and
// the console commands it answers. The program fills one record per service
// (src/app/service_entries.cpp); adding a service is adding its record.
struct ServiceRegistration {
    int index = -1;                        // record in the service table; -1 when it has no thread
    ThreadEntry entry = nullptr;           // runs on the service's thread
    void (*onSettingsLoaded)() = nullptr;  // after the settings file was read
    ConsoleCommandHooks console;           // commands left empty stay with the core's answer
};

// Binds every record: thread entries, settings-loaded calls and console
// commands. Called once at start, before any thread runs (tests may call it
// again; each call replaces what the previous one bound).
void RegisterServices(std::span<const ServiceRegistration> services);

// Runs the settings-loaded call of every registered service, in record order.
void NotifySettingsLoaded();

}  // namespace quilo
