#include "core/console_hooks.h"

namespace quilo {

namespace {
ConsoleCommandHooks g_hooks;
}

// Bound once at start, before any console can connect.
void SetConsoleCommandHooks(const ConsoleCommandHooks& hooks) { g_hooks = hooks; }
const ConsoleCommandHooks& ConsoleHooks() { return g_hooks; }

}  // namespace quilo
