#pragma once
#include <sys/types.h>

#include <string>

namespace quilo {

// The capabilities a service still needs once the process is no longer root:
// binding ports below 1024 after start (per-transfer ports, a restarted
// service) and raw sockets and SO_BINDTODEVICE (the DHCP address probe).
struct RetainedCapabilities {
    bool bindService = true;  // CAP_NET_BIND_SERVICE
    bool raw = true;          // CAP_NET_RAW
};

struct AccountIds {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// Looks a user up in the account database; false when there is none.
bool LookUpAccount(const std::string& user, AccountIds& ids);

// Becomes `user` (its uid, primary group and supplementary groups) and keeps
// only the retained capabilities, permitted, effective and ambient, so that
// they also survive an exec. The uid and groups change for every thread of
// the process (the C library sees to that), but capabilities belong to each
// thread: threads started before the call lose all of theirs, threads the
// calling thread starts afterwards inherit the retained ones. So call it from
// the thread that goes on to start the services.
// Returns false with `error` set when the user is unknown or a step fails;
// the process is then left as it was or, after a partial change, must stop.
bool DropPrivileges(const std::string& user, const RetainedCapabilities& keep, std::string& error);

// Before giving up root: makes a file the services go on appending to (the
// log file, the syslog file) belong to the account, creating it if missing.
// Only a regular file with a single link is handed over, opened without
// following a link, so that nobody can have root give away another file by
// planting a link at that name. False (and nothing changed) otherwise.
bool HandOverFile(const std::string& path, const AccountIds& ids);

// The same for a directory the process itself made (its run-time directory).
bool HandOverDirectory(const std::string& path, const AccountIds& ids);

// The capability sets of the calling thread as /proc shows them (hex), for
// start-up lines and tests.
std::string CapabilitySummary();

}  // namespace quilo
