#include "app/service_entries.h"

#include "core/console_link.h"
#include "core/service_table.h"
#include "core/startup.h"

namespace quilo {

void BindServiceEntries() {
    InstallCoreEntries();
    SetServiceEntry(kConsole, ConsoleThread);
    // Services not bound here run the placeholder entry, which waits for its
    // stop and traces its closing line.
}

}  // namespace quilo
