#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

namespace quilo {

// The user owning the other end of a TCP connection made on this host (over
// loopback or to a local address): the kernel's socket table is asked with
// sock_diag for the peer's socket, whose owner is the connecting process's
// user. None when the peer is not a local socket or the table cannot be read.
std::optional<uid_t> LocalPeerUid(int connectedFd);

// Whether the user is a member of the named group, as primary group or as a
// listed member.
bool UserInGroup(uid_t uid, const std::string& group);

}  // namespace quilo
