/*
 * Opens, configures and binds the UDP or TCP socket of a service record, and wakes a service
 * thread that is waiting. BindServiceSocket applies the TFTP and DHCP socket options and takes the
 * port from the services database when the configured port equals the default. It ties DHCP
 * sockets to an interface when an address is set and reports each failure to the user. WakeService
 * sets the record's stop event or, when there is none, sends a datagram to the record's own port.
 */
#include "core/service_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "platform/net_interfaces.h"
#include "platform/services_db.h"

namespace quilo {
namespace {

const char* ProtocolOf(int socketKind) { return socketKind == kSocketDatagram ? "udp" : "tcp"; }

void ReportBindFailure(int error, const char* recordName, const std::string& localAddress) {
    // Restoring errno lets LastErrorText describe this error. EINVAL and EADDRINUSE share the
    // "already listening" message.
    errno = error;
    std::string text = LastErrorText();
    if (error == EINVAL || error == EADDRINUSE) {
        ReportError("Error %d\n%s\n\nQuilo can not bind the %s port\nan application is already listening on this port",
                    error, text.c_str(), recordName);
    } else if (error == EADDRNOTAVAIL) {
        ReportError("Error %d\n%s\n\nQuilo tried to bind the %s port\nto the interface %s\nwhich is not available for "
                    "this host\nEither remove the %s service or suppress %s interface assignation",
                    error, text.c_str(), recordName, localAddress.c_str(), recordName, localAddress.c_str());
    } else {
        ReportError("Bind error %d\n%s", error, text.c_str());
    }
}

bool IsDhcpService(const char* serviceName) {
    return std::strcmp(serviceName, "bootps") == 0 || std::strcmp(serviceName, "pdhcp") == 0;
}

// Linux delivers no broadcast to a socket bound to a unicast address, so a
// DHCP socket meant for one interface listens on the any-address tied to the
// interface that owns the address. An address no interface owns is bound as
// it stands, which fails with the usual message.
bool TieToInterfaceOf(int sock, const std::string& localAddress) {
    auto wanted = ParseDottedAddress(localAddress);
    if (!wanted) return false;
    // Only an exact match with an interface's address ties the socket. A failed setsockopt also
    // gives false, and the socket is then bound to the literal address.
    for (const auto& local : ListLocalAddresses()) {
        if (local.address != *wanted) continue;
        return ::setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, local.name.c_str(),
                            static_cast<socklen_t>(local.name.size())) == 0;
    }
    return false;
}

}  // namespace

UniqueFd BindServiceSocket(const char* serviceName, const char* recordName, int socketKind, int configuredPort,
                           int defaultPort, const std::string& localAddress) {
    UniqueFd sock(::socket(AF_INET, (socketKind == kSocketDatagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
    if (!sock) {
        int error = errno;
        ReportError("Error : Can't create socket\nError %d (%s)", error, LastErrorText());
        return {};
    }
    const auto settings = CurrentSettings();
    // Address reuse is turned on for the TFTP port only when TFTP_SupportForPortOption is set.
    if (settings->TFTP_SupportForPortOption && std::strcmp(serviceName, "tftp") == 0) {
        int on = 1;
        if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0)
            TraceLine("Port %d may be reused", settings->TFTP_Port);
        else
            TraceLine("setsockopt error");
    }
    bool tiedToInterface = false;
    if (IsDhcpService(serviceName)) {
        // The per-interface answer sockets share the port with this one.
        int on = 1;
        ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (!localAddress.empty()) tiedToInterface = TieToInterfaceOf(sock.get(), localAddress);
    }
    int port = configuredPort;
    // Only a port left at its default follows the services database. DHCP configured at 67, with
    // default 67, takes the bootps/udp entry when there is one and 67 otherwise. A port set to any
    // other value is used as it is.
    if (configuredPort == defaultPort)
        port = LookupServicePort(serviceName, ProtocolOf(socketKind)).value_or(static_cast<uint16_t>(defaultPort));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A tied DHCP socket binds the any-address, because the interface tie restricts it; otherwise
    // inet_addr parses the configured dotted text.
    address.sin_addr.s_addr =
        localAddress.empty() || tiedToInterface ? htonl(INADDR_ANY) : ::inet_addr(localAddress.c_str());
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ReportBindFailure(error, recordName, localAddress);
        char dotted[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
        TraceLine("bind port to %s port %d failed\n", dotted, port);
        // The descriptor closes when sock goes out of scope, so the caller gets an empty UniqueFd.
        return {};
    }
    return sock;
}

bool WakeService(int index) {
    if (auto stopEvent = ServiceStopEvent(index)) {
        stopEvent->Set();
        return true;
    }
    const auto& record = ServiceTable[index];
    // A record with neither a stop event nor a datagram socket has nothing to wake. The call still
    // reports true, as it does on every path.
    if (record.socketKind != kSocketDatagram) return true;
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return true;
    int port = LookupServicePort(record.serviceName, ProtocolOf(record.socketKind)).value_or(0);
    // Mirrors the port choice in BindServiceSocket. TFTP configured at 6969, with default 69, is
    // woken on 6969. At 69 it is woken on the tftp/udp entry when one exists.
    if (port == 0 || ConfiguredPort(index) != record.defaultPort) port = ConfiguredPort(index);
    std::string local = LocalAddressText(index);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    // With no local address the datagram goes to loopback, which a socket bound to the any-address
    // also receives. The eight bytes are the seven letters and their NUL.
    target.sin_addr.s_addr = local.empty() ? htonl(INADDR_LOOPBACK) : ::inet_addr(local.c_str());
    static const char kWakeUp[8] = "wake up";
    ::sendto(sock.get(), kWakeUp, sizeof kWakeUp, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    return true;
}

}  // namespace quilo
