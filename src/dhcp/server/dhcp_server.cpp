/*
 * Decides the server-mode answer to one DHCP message. handleDhcpRequest reads the client's options
 * and wraps them with the packet and settings in a Request. The per-type handler changes the lease
 * table and writes yiaddr, ciaddr and the answer type. The lease list is then logged, and the
 * answer is built in the same buffer.
 */
#include "dhcp/server/dhcp_server.h"

#include <arpa/inet.h>

#include "core/log.h"
#include "core/settings.h"
#include "dhcp/server/client_info.h"
#include "dhcp/server/dhcp_server_state.h"
#include "dhcp/lease/lease_list.h"
#include "platform/net_interfaces.h"

namespace quilo {
namespace {

// Values of option 53; offer and ack are only answer types and fall to the default case when
// received.
constexpr int kBootp = 0, kDiscover = 1, kOffer = 2, kRequest = 3, kDecline = 4, kAck = 5, kRelease = 7;

// Outcome of one message type's handling.
enum class Outcome {
    Answer,   // an answer is to be built and sent
    Silent,   // no answer; the lease list goes to the log
    Refused,  // no answer after an error line; no lease list
};

// Everything a handler needs for one message; mac is a copy of chaddr, and answerType is set only
// on the Answer path.
struct Request {
    DhcpPacket& packet;
    const ClientInfo& info;
    const DhcpSettings& settings;
    const AnswerEnvironment& environment;
    HardwareAddress mac;
    int answerType = 0;
};

std::string MacText(const HardwareAddress& mac) { return formatHardwareAddress(mac); }
const char* IpexSuffix(const ClientInfo& info) { return info.ipxe ? ", iPXE/gPXE" : ""; }

// The line takes one of three forms: without a class identifier, with a non-PXE one, or with a PXE
// one that adds the architecture and an iPXE/gPXE mark.
void LogArrival(const Request& r) {
    std::string ciaddr = DottedAddress(r.packet.Address(bootp::kCiaddr));
    std::string mac = MacText(r.mac);
    const char* type = MessageTypeName(r.info.messageType);
    if (!r.info.hasClassId) {
        LogLine(kLogRoutine, "DHCP Inf: Rcvd %s from IP %s, MAC %s", type, ciaddr.c_str(), mac.c_str());
    } else if (!r.info.pxe) {
        LogLine(kLogRoutine, "DHCP Inf: Rcvd %s from IP %s, MAC %s, ClassID \"%s\"", type, ciaddr.c_str(), mac.c_str(),
                PrintableText(r.info.classId).c_str());
    } else {
        LogLine(kLogRoutine, "DHCP Inf: Rcvd %s from IP %s, MAC %s, ClassID \"%s\", Arch %s%s", type, ciaddr.c_str(),
                mac.c_str(), PrintableText(r.info.classId).c_str(), ArchLogName(r.info.KnownArchitecture()),
                IpexSuffix(r.info));
    }
}

// Option 50, when present, goes into ciaddr (and stays there in the answer).
void CopyRequestedIntoCiaddr(Request& r) {
    if (r.info.hasRequested) r.packet.SetAddress(bootp::kCiaddr, r.info.requested);
}

Outcome HandleDiscover(Request& r) {
    const int slot = r.info.Slot();
    const BootFileSlot& file = r.settings.bootFiles.ForClient(slot);
    // A PXE client under BINL whose slot's boot file does not exist gets no answer, and no lease
    // list is logged.
    if (r.environment.binlEnabled && r.info.pxe && !file.exists) {
        LogLine(kLogRoutine, "DHCP Warn: DHCPDISCOVER from MAC %s, Arch %s%s, needs a missing NBP [%s]", MacText(r.mac).c_str(),
                ArchLogName(r.info.KnownArchitecture()), IpexSuffix(r.info), std::string(file.Name()).c_str());
        return Outcome::Refused;
    }
    // A static lease is answered straight from the settings; the lease table is neither searched
    // nor changed.
    if (const StaticLease* fixed = FindStaticLease(r.settings, r.mac)) {
        r.packet.SetAddress(bootp::kYiaddr, fixed->address);
        LogLine(kLogError, "DHCP Inf: %s statically assigned to address %s", MacText(r.mac).c_str(),
                DottedAddress(fixed->address).c_str());
    } else {
        // ciaddr, replaced by option 50 when present, is the address asked for; allocateWithPing
        // gets it with the ping setting and returns null when nothing can be given.
        if (r.info.hasRequested) {
            CopyRequestedIntoCiaddr(r);
            LogLine(kLogRoutine, "DHCP Inf: Address %s has been REQUESTED", DottedAddress(r.info.requested).c_str());
        }
        LeaseRecord* record = Leases().allocateWithPing(r.info.messageType, r.packet.Address(bootp::kCiaddr), r.mac,
                                                        r.environment.pingAddress, NetworkProbes().addressInUse);
        if (!record) {
            LogLine(kLogEvent, "DHCP Err: No more addresses or address previously allocated by another server");
            return Outcome::Refused;
        }
        r.packet.SetAddress(bootp::kYiaddr, record->address);
        LogLine(kLogDetail, "DHCP Inf: Address %s is being OFFERED", DottedAddress(record->address).c_str());
        // A BOOTP client sends no REQUEST, so its lease start is set to kHeldLeaseStart at offer
        // time.
        if (r.info.messageType == kBootp) Leases().setLeaseStart(record, kHeldLeaseStart);
    }
    r.answerType = kOffer;
    return Outcome::Answer;
}

Outcome HandleRequest(Request& r) {
    if (const StaticLease* fixed = FindStaticLease(r.settings, r.mac)) {
        r.packet.SetAddress(bootp::kYiaddr, fixed->address);
        r.answerType = kAck;
        return Outcome::Answer;
    }
    LeaseTable& leases = Leases();
    // A client with no lease record gets no answer, though the lease list is still logged.
    if (!leases.findLeaseByHardware(r.mac)) return Outcome::Silent;
    CopyRequestedIntoCiaddr(r);
    const uint32_t wanted = r.packet.Address(bootp::kCiaddr);
    auto holder = leases.findLeaseByAddress(wanted);
    // Refused when the address is outside the pool or held by a non-free record of another MAC; a
    // free record or the client's own lets allocation go on.
    if (!leases.InPool(wanted) || (holder.record && !holder.free && holder.record->mac != r.mac)) {
        LogLine(kLogRoutine, "DHCP Err: Requested address %s not allocated; not in pool or already in use",
                DottedAddress(wanted).c_str());
        return Outcome::Refused;
    }
    LeaseRecord* record = leases.allocateWithPing(kRequest, wanted, r.mac, r.environment.pingAddress,
                                                  NetworkProbes().addressInUse);
    if (!record) {
        LogLine(kLogEvent, "DHCP Err: no more addresses or address previously allocated by another server");
        return Outcome::Refused;
    }
    // A record with no offer time is marked offered before it is acknowledged.
    if (record->offerTime == 0) leases.markOffered(record);
    leases.markAcknowledged(record);
    LogLine(kLogRoutine, "DHCP Inf: Address %s is being ACKED", DottedAddress(record->address).c_str());
    r.packet.SetAddress(bootp::kYiaddr, record->address);
    r.answerType = kAck;
    return Outcome::Answer;
}

Outcome HandleDecline(Request& r) {
    LeaseTable& leases = Leases();
    LeaseRecord* own = leases.findLeaseByHardware(r.mac);
    // Only the client's own lease is freed, and only when option 50 names that lease's address.
    if (own && r.info.hasRequested && own->address == r.info.requested) {
        leases.freeLease(own);
        LogLine(kLogRoutine, "DHCP Inf: Lease destroyed");
    }
    CopyRequestedIntoCiaddr(r);
    const uint32_t declined = r.packet.Address(bootp::kCiaddr);
    // resolveHardware may be an empty function; when a hardware address answers for the declined
    // address, the table records that owner as using it.
    if (declined != 0 && NetworkProbes().resolveHardware) {
        if (auto owner = NetworkProbes().resolveHardware(declined)) leases.recordAddressInUse(declined, *owner);
    }
    return Outcome::Silent;
}

}  // namespace

const StaticLease* FindStaticLease(const DhcpSettings& settings, const HardwareAddress& mac) {
    // With procStatLeases off nothing matches; otherwise the first active entry with a nonzero
    // address whose pattern matches the MAC wins.
    if (!settings.procStatLeases) return nullptr;
    for (const StaticLease& lease : settings.staticLeases)
        if (lease.active && lease.address != 0 && lease.Matches(std::span<const uint8_t, 6>(mac))) return &lease;
    return nullptr;
}

bool handleDhcpRequest(int /*receivedPort*/, DhcpPacket& packet, size_t& answerLength, const DhcpSettings& settings,
                       const AnswerEnvironment& environment) {
    answerLength = 0;
    if (packet.length < bootp::kMinimumMessage) return false;
    const ClientInfo info = ReadClientInfo(packet);
    const uint32_t yiaddr = packet.Address(bootp::kYiaddr);
    // A request whose yiaddr holds a real address is not handled.
    if (yiaddr != 0 && yiaddr != 0xFFFFFFFFu) return false;
    Request r{packet, info, settings, environment, packet.Chaddr()};
    // The table's lease time follows the settings on every message; 0 means kDefaultLeaseMinutes.
    Leases().SetLeaseMinutes(settings.leaseTime != 0 ? settings.leaseTime : kDefaultLeaseMinutes);
    LogArrival(r);
    Outcome outcome = Outcome::Silent;
    // BOOTP is handled like DISCOVER, and RELEASE frees the lease without answering; any other
    // type stays Silent, so there is no answer but the lease list is logged.
    switch (info.messageType) {
        case kBootp:
        case kDiscover: outcome = HandleDiscover(r); break;
        case kRequest: outcome = HandleRequest(r); break;
        case kDecline: outcome = HandleDecline(r); break;
        case kRelease: Leases().releaseLease(r.mac); break;
        default: break;
    }
    if (outcome == Outcome::Refused) return false;
    logLeaseList(Leases());
    if (outcome != Outcome::Answer) return false;
    // op 2 marks the buffer as a reply before the answer is built into it.
    packet.buffer[bootp::kOp] = 2;
    answerLength = buildDhcpAnswer(packet, r.answerType, info.Slot(), settings, environment);
    return true;
}

bool handleDhcpRequest(int receivedPort, DhcpPacket& packet, size_t& answerLength) {
    auto settings = CurrentDhcpSettings();
    // Without published settings nothing is answered.
    if (!settings) return false;
    return handleDhcpRequest(receivedPort, packet, answerLength, *settings, CurrentAnswerEnvironment());
}

}  // namespace quilo
