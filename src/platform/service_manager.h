#pragma once

namespace quilo {

// Talks to the service manager that started the process, when there is one
// (NOTIFY_SOCKET set); does nothing otherwise.
// "READY=1" once every enabled service has bound, "STOPPING=1" at stop.
void NotifyServiceManager(const char* state);

// True when standard error goes to the system journal (JOURNAL_STREAM names
// its device and inode): the journal stamps every line itself.
bool StandardErrorIsJournal();

}  // namespace quilo
