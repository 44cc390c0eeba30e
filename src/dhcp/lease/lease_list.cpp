#include "dhcp/lease/lease_list.h"

#include <algorithm>
#include <cstring>

#include "core/console_channel.h"
#include "core/console_messages.h"
#include "core/log.h"
#include "core/settings.h"
#include "dhcp/lease/dhcp_clock.h"
#include "platform/net_interfaces.h"

namespace quilo {
namespace {

std::string OwnerText(const HardwareAddress& mac) {
    return mac == kPingPlaceholderOwner ? std::string("-") : formatHardwareAddress(mac);
}

void PutText(uint8_t* at, size_t room, const std::string& text) {
    size_t n = std::min(text.size(), room - 1);
    std::memcpy(at, text.data(), n);
}

}  // namespace

std::vector<uint8_t> BuildLeaseList(const LeaseTable& table) {
    const auto& records = table.byAddress();
    uint32_t count = std::min<uint32_t>({static_cast<uint32_t>(records.size()), kLeaseListMaxRecords,
                                         table.pool().size});
    std::vector<uint8_t> message(4 + count * kLeaseListRecordSize, 0);
    std::memcpy(message.data(), &count, 4);
    for (uint32_t i = 0; i < count; ++i) {
        const LeaseRecord& record = *records[i];
        uint8_t* at = message.data() + 4 + i * kLeaseListRecordSize;
        PutText(at, 16, DottedAddress(record.address));
        PutText(at + 16, 27, OwnerText(record.mac));
        std::memcpy(at + 43, &record.offerTime, 8);
        std::memcpy(at + 51, &record.leaseStart, 8);
    }
    return message;
}

void sendLeaseList(const LeaseTable& table) {
    // Sent before every receive: without a console the message would be
    // dropped anyway, so do not pay for formatting it on every datagram.
    if (!ConsoleVerified()) return;
    auto message = BuildLeaseList(table);
    SendToConsole(kMsgDhcpLeaseList, message.data(), message.size(), false);
}

void logLeaseList(const LeaseTable& table) {
    // One line per record after every message: skip the formatting when the
    // level drops the lines anyway, or a large table costs every request.
    if (CurrentLogLevel() < kLogAll) return;
    const int64_t now = DhcpNow();
    const auto& records = table.byAddress();
    for (size_t i = 0; i < records.size(); ++i) {
        const LeaseRecord& record = *records[i];
        LogLine(kLogAll, "DHCP Inf: Lease %d: IP %s, MAC %s, Age %d sec, %s", static_cast<int>(i),
                DottedAddress(record.address).c_str(), formatHardwareAddress(record.mac).c_str(),
                static_cast<int>(now - record.offerTime), record.leaseStart != 0 ? "Ack" : "Nak");
    }
}

}  // namespace quilo
