/*
 * Finds which local user owns the other end of a TCP connection, and checks group membership.
 * LocalPeerUid turns the socket's own and peer addresses into a sock_diag lookup key with
 * FillSocketId, sends one exact-match request over a NETLINK_SOCK_DIAG socket and reads the
 * owner's uid from the first reply. UserInGroup stands apart: it looks up the group and the user
 * in the system databases.
 */
#include "platform/socket_owner.h"

#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/unique_fd.h"

namespace quilo {
namespace {

// One netlink datagram, the header directly followed by the request, sent whole with sizeof as its
// length.
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// The peer's socket as the kernel names it: its own address and port are the
// source, ours the destination.
bool FillSocketId(int fd, inet_diag_req_v2& request) {
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    // Both ends must be readable and of the same family; any family other than IPv4 or IPv6 also
    // yields false.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || local.ss_family != peer.ss_family)
        return false;
    request.sdiag_family = static_cast<uint8_t>(local.ss_family);
    request.sdiag_protocol = IPPROTO_TCP;
    // All TCP states are accepted, and with the cookie set to INET_DIAG_NOCOOKIE the kernel
    // matches on addresses and ports alone.
    request.idiag_states = ~0u;
    request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (local.ss_family == AF_INET) {
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        // Ports and addresses are copied in the network byte order they already have in the
        // sockaddr.
        request.id.idiag_sport = p.sin_port;
        request.id.idiag_dport = l.sin_port;
        std::memcpy(request.id.idiag_src, &p.sin_addr, 4);
        std::memcpy(request.id.idiag_dst, &l.sin_addr, 4);
        return true;
    }
    if (local.ss_family == AF_INET6) {
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
        request.id.idiag_sport = p.sin6_port;
        request.id.idiag_dport = l.sin6_port;
        std::memcpy(request.id.idiag_src, &p.sin6_addr, 16);
        std::memcpy(request.id.idiag_dst, &l.sin6_addr, 16);
        return true;
    }
    return false;
}

}  // namespace

std::optional<uid_t> LocalPeerUid(int connectedFd) {
    DiagRequest message{};
    if (!FillSocketId(connectedFd, message.request)) return std::nullopt;
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, not a dump
    message.header.nlmsg_seq = 1;

    UniqueFd link(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!link) return std::nullopt;
    timeval timeout{1, 0};
    ::setsockopt(link.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(link.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return std::nullopt;

    // Aligned so the start of the buffer can be read as an nlmsghdr.
    alignas(nlmsghdr) uint8_t buffer[8192];
    ssize_t n = ::recv(link.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    // Only the first message is looked at: it carries the socket, or it has another type or is too
    // short for an inet_diag_msg.
    for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(reply, left); reply = NLMSG_NEXT(reply, left)) {
        if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR: no such socket
        if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
        return static_cast<uid_t>(found->idiag_uid);
    }
    return std::nullopt;
}

bool UserInGroup(uid_t uid, const std::string& group) {
    if (group.empty()) return false;
    // Each lookup gets its own scratch buffer, because the group's member list must stay valid
    // while the user is looked up; an entry too large for 16 KiB gives false.
    std::vector<char> scratch(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrnam_r(group.c_str(), &entry, scratch.data(), scratch.size(), &found) != 0 || !found) return false;
    const gid_t wanted = found->gr_gid;
    struct passwd user {};
    struct passwd* who = nullptr;
    std::vector<char> userScratch(16384);
    if (::getpwuid_r(uid, &user, userScratch.data(), userScratch.size(), &who) != 0 || !who) return false;
    // The primary group is checked first, then the group's listed names against the user's login
    // name.
    if (who->pw_gid == wanted) return true;
    for (char** member = found->gr_mem; member && *member; ++member)
        if (std::strcmp(*member, who->pw_name) == 0) return true;
    return false;
}

}  // namespace quilo
