/*
 * Extracts the fields the server needs from a received packet's options, and names message types
 * for logging.
 */
#include "dhcp/server/client_info.h"

#include <cstring>

#include "dhcp/config/boot_files.h"

namespace quilo {
namespace {
constexpr size_t kClassIdKept = 32;
}

int ClientInfo::Slot() const { return ArchSlotFor(KnownArchitecture(), ipxe); }

ClientInfo ReadClientInfo(const DhcpPacket& packet) {
    ClientInfo info;
    // Without the magic cookie there are no options to read, so every field keeps its default.
    if (!packet.HasCookie()) return info;
    auto message = packet.Received();
    if (auto type = findOption(message, 53); type && !type->empty()) info.messageType = (*type)[0];
    if (auto requested = findOption(message, 50); requested && requested->size() == 4) {
        info.hasRequested = true;
        std::memcpy(&info.requested, requested->data(), 4);
    }
    auto classId = findOption(message, 60);
    // Architecture and user class are read only after a class identifier is found.
    if (!classId) return info;
    info.hasClassId = true;
    auto kept = classId->first(std::min(classId->size(), kClassIdKept));
    info.classId.assign(kept.begin(), kept.end());
    // The class identifier is kept to 32 bytes and then cut at its first zero byte.
    info.classId.resize(std::strlen(info.classId.c_str()));
    info.pxe = info.classId.rfind("PXEClient", 0) == 0;
    if (auto arch = findOption(message, 93); arch && arch->size() == 2) info.architecture = (*arch)[0] << 8 | (*arch)[1];
    if (auto user = findOption(message, 77); user && user->size() == 4) {
        std::string_view text(reinterpret_cast<const char*>(user->data()), 4);
        info.ipxe = text == "iPXE" || text == "gPXE";
    }
    return info;
}

const char* MessageTypeName(int type) {
    static const char* const kNames[] = {"BootP",  "DHCPDISCOVER", "DHCPOFFER",   "DHCPREQUEST", "DHCPDECLINE",
                                         "DHCPACK", "DHCPNAK",     "DHCPRELEASE", "DHCPINFORM"};
    // Index 0 names a BOOTP packet, which carries no message type.
    return type >= 0 && type <= 8 ? kNames[type] : "Invalid Pkt";
}

}  // namespace quilo
