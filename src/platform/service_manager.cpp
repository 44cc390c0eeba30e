/*
 * Wraps the systemd service interface: it sends state strings through sd_notify and checks whether
 * standard error is the journal stream.
 */
#include "platform/service_manager.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>

namespace quilo {

// The result of sd_notify is ignored.
void NotifyServiceManager(const char* state) { ::sd_notify(0, state); }

bool StandardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st{};
    if (::fstat(2, &st) != 0) return false;
    // A malformed variable or a failed fstat gives false; true only when both device and inode
    // match.
    return st.st_dev == device && st.st_ino == inode;
}

}  // namespace quilo
