/*
 * Looks up a service's port by name in the system services database.
 */
#include "platform/services_db.h"

#include <netdb.h>
#include <netinet/in.h>

#include <array>

namespace quilo {

std::optional<uint16_t> LookupServicePort(const std::string& name, const std::string& protocol) {
    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> buffer{};
    // The reentrant call keeps the entry's strings in the 1 KiB buffer; any failure gives nullopt.
    if (::getservbyname_r(name.c_str(), protocol.c_str(), &entry, buffer.data(), buffer.size(),
                          &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    // s_port is in network byte order.
    return ntohs(static_cast<uint16_t>(found->s_port));
}

}  // namespace quilo
