/*
 * Decides whether a received DHCP packet gets a proxyDHCP answer and builds that answer in the
 * packet's own buffer. A packet must carry the magic cookie and option 53. Its client data is read
 * once and its arrival is logged, and only PXE clients are then dispatched. A DISCOVER on port 67
 * leads to an OFFER, and a REQUEST on port 4011 with ciaddr set leads to an ACK, which also sends
 * a fixed-layout record to the console. The short overload fetches the published settings and the
 * environment, while the long one takes a snapshot the caller already holds.
 */
#include "dhcp/server/proxy_handler.h"

#include <string>

#include "core/console_channel.h"
#include "core/console_messages.h"
#include "core/log.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/server/client_info.h"
#include "dhcp/server/proxy_console_record.h"
#include "dhcp/vendor/vendor_names.h"
#include "platform/net_interfaces.h"

namespace quilo {
namespace {

constexpr int kDiscover = 1, kRequest = 3;
constexpr int kDhcpPort = 67, kProxyPort = 4011;

const char* IpxeSuffix(const ClientInfo& info) { return info.ipxe ? ", iPXE/gPXE" : ""; }

// Uses one of three log forms: one with no class id, one with a non-PXE class id, and one for PXE,
// which adds the architecture and the iPXE mark.
void LogArrival(const DhcpPacket& packet, const ClientInfo& info, const std::string& mac) {
    std::string ciaddr = DottedAddress(packet.Address(bootp::kCiaddr));
    const char* type = MessageTypeName(info.messageType);
    if (!info.hasClassId) {
        LogLine(kLogRoutine, "PDHCP Inf: Rcvd %s from IP %s, MAC %s", type, ciaddr.c_str(), mac.c_str());
    } else if (!info.pxe) {
        LogLine(kLogRoutine, "PDHCP Inf: Rcvd %s from IP %s, MAC %s, ClassID \"%s\"", type, ciaddr.c_str(), mac.c_str(),
                PrintableText(info.classId).c_str());
    } else {
        LogLine(kLogRoutine, "PDHCP Inf: Rcvd %s from IP %s, MAC %s, ClassID \"%s\", Arch %s%s", type, ciaddr.c_str(),
                mac.c_str(), PrintableText(info.classId).c_str(), ArchLogName(info.KnownArchitecture()),
                IpxeSuffix(info));
    }
}

bool AnswerDiscover(DhcpPacket& packet, size_t& answerLength, const ClientInfo& info, const std::string& mac,
                    const DhcpSettings& settings, const ProxyEnvironment& env) {
    const int slot = info.Slot();
    const BootFileSlot& file = settings.bootFiles.ForClient(slot);
    // With BINL on, a client whose per-architecture boot file is missing gets no offer. Without
    // BINL the offer goes out whether or not the file exists.
    if (env.binlEnabled && !file.exists) {
        LogLine(kLogRoutine, "PDHCP Warn: DHCPDISCOVER from MAC %s, Arch %s%s, needs a missing NBP [%s]", mac.c_str(),
                ArchLogName(info.KnownArchitecture()), IpxeSuffix(info), std::string(file.Name()).c_str());
        return false;
    }
    answerLength = buildProxyOffer(packet, slot, settings, env);
    LogLine(kLogRoutine, "PDHCP Inf: Sending DHCPOFFER");
    return true;
}

bool AnswerRequest(DhcpPacket& packet, size_t& answerLength, const ClientInfo& info, const DhcpSettings& settings,
                   const ProxyEnvironment& env) {
    const int slot = info.Slot();
    // ciaddr and chaddr are read before buildProxyAck because the answer is built in this same
    // buffer. siaddr is read afterwards, so it is the answer's boot server.
    const uint32_t client = packet.Address(bootp::kCiaddr);
    const HardwareAddress mac = packet.Chaddr();
    answerLength = buildProxyAck(packet, slot, settings, env);

    const uint32_t bootServer = packet.Address(bootp::kSiaddr);
    const std::string server = DottedAddress(bootServer);
    // The log names the boot file slot when it has a name and falls back to the option 67 slot
    // otherwise.
    std::string_view bootFile = settings.bootFiles.ForClient(slot).Name();
    if (!bootFile.empty()) {
        LogLine(kLogRoutine, "PDHCP Inf: Sending DHCPACK, TFTP [%s]  bootfile [%s]", server.c_str(),
                std::string(bootFile).c_str());
    } else {
        LogLine(kLogRoutine, "PDHCP Inf: Sending DHCPACK, TFTP [%s]  option 67 [%s]", server.c_str(),
                std::string(settings.option67.ForClient(slot).Name()).c_str());
    }
    // The file field need not be zero-terminated, so strnlen bounds the text to kFileSize.
    const char* file = reinterpret_cast<const char*>(&packet.buffer[bootp::kFile]);
    ProxyConsoleRecord record =
        BuildProxyConsoleRecord(client, formatHardwareAddress(mac.data(), kProxyRecordAddressMax), bootServer,
                                std::string_view(file, strnlen(file, bootp::kFileSize)));
    SendToConsole(kMsgProxyDhcpRecord, record.data(), record.size(), false);
    return true;
}

}  // namespace

bool handleProxyRequest(int receivedPort, DhcpPacket& packet, size_t& answerLength, const DhcpSettings& settings,
                        const ProxyEnvironment& environment) {
    // Zeroed first so that every false return leaves a length of 0.
    answerLength = 0;
    // A packet without the cookie or a message type is dropped before anything is logged.
    if (!packet.HasCookie() || !findOption(packet.Received(), 53)) return false;
    const ClientInfo info = ReadClientInfo(packet);
    const std::string mac = formatHardwareAddress(packet.Chaddr());
    LogArrival(packet, info, mac);
    const bool proxyOn = environment.proxyEnabled;
    // Non-PXE clients are still logged above but never answered.
    if (!proxyOn || !info.hasClassId || !info.pxe) return false;
    if (info.messageType == kDiscover && receivedPort == kDhcpPort)
        return AnswerDiscover(packet, answerLength, info, mac, settings, environment);
    // A REQUEST without ciaddr gets nothing, because the answer destination and the console record
    // both rely on the client's address.
    if (info.messageType == kRequest && receivedPort == kProxyPort && packet.Address(bootp::kCiaddr) != 0)
        return AnswerRequest(packet, answerLength, info, settings, environment);
    return false;
}

bool handleProxyRequest(int receivedPort, DhcpPacket& packet, size_t& answerLength) {
    std::shared_ptr<const DhcpSettings> settings = CurrentDhcpSettings();
    // No published settings means no answer.
    if (!settings) return false;
    return handleProxyRequest(receivedPort, packet, answerLength, *settings, CurrentProxyEnvironment());
}

}  // namespace quilo
