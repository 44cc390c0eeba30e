#include "app/service_entries.h"

#include "core/console_hooks.h"
#include "core/service_table.h"
#include "core/settings_store.h"
#include "core/startup.h"
#include "tftp/error_simulator.h"
#include "tftp/transfer_scheduler.h"

namespace quilo {

void BindServiceEntries() {
    InstallCoreEntries();
    SetServiceEntry(kTftp, tftp::TftpListenerThread);
    SetSettingsLoadedHook(tftp::LoadErrorSimulatorPlan);
    ConsoleCommandHooks hooks = ConsoleHooks();
    hooks.abortTftpTransfer = tftp::CancelTransfer;
    SetConsoleCommandHooks(hooks);
    // Services not bound here run the placeholder entry, which waits for its
    // stop and traces its closing line.
}

}  // namespace quilo
