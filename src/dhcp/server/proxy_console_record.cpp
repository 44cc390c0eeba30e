/*
 * Fills a fixed-layout console record with the client address, the hardware address text, the boot
 * server and the boot file, at offsets 0, 16, 43 and 59.
 */
#include "dhcp/server/proxy_console_record.h"

#include <algorithm>
#include <cstring>

#include "platform/net_interfaces.h"

namespace quilo {
namespace {

// Copies at most size minus one bytes and writes no terminator; because the record starts zeroed,
// the last byte of each field stays zero.
void PutText(ProxyConsoleRecord& record, size_t offset, size_t size, std::string_view text) {
    size_t length = std::min(text.size(), size - 1);
    std::memcpy(record.data() + offset, text.data(), length);
}

}  // namespace

ProxyConsoleRecord BuildProxyConsoleRecord(uint32_t clientAddress, std::string_view formattedHardwareAddress,
                                           uint32_t bootServer, std::string_view bootFile) {
    ProxyConsoleRecord record{};
    PutText(record, 0, 16, DottedAddress(clientAddress));
    PutText(record, 16, 27, formattedHardwareAddress.substr(0, kProxyRecordAddressMax));
    PutText(record, 43, 16, DottedAddress(bootServer));
    PutText(record, 59, 129, bootFile);
    return record;
}

}  // namespace quilo
