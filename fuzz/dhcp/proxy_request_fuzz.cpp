// Arbitrary datagrams through the proxyDHCP handler on both ports: no read or
// write outside the buffer, and an answer always fits it and ends with END.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/server/dhcp_server_state.h"
#include "dhcp/server/proxy_handler.h"

namespace {

quilo::DhcpSettings MakeSettings() {
    quilo::DhcpSettings settings;
    quilo::validateBootFile("pxelinux.0|9?syslinux.efi|7i?ipxe.efi", settings.bootFiles);
    const char* options[] = {"66|tftp.lan", "67|a.0|6?b.efi", "128|0123456789", "252|http://proxy/wpad.dat"};
    for (int i = 0; i < 4; ++i) quilo::validateDhcpOption(options[i], settings.options[i].encoded, settings.option67);
    return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const quilo::DhcpSettings settings = MakeSettings();
    static quilo::ProxyEnvironment environment = [] {
        quilo::ProxyEnvironment env;
        env.hostName = "quilohost";
        env.tftpEnabled = true;
        env.selectServer = [](uint32_t) { return 0x0114A8C0u; };
        return env;
    }();
    quilo::UpdateSettings([&](quilo::SettingsImage& s) { s.QUILO_Services = static_cast<int32_t>(quilo::kMaskDhcp | quilo::kMaskPdhcp); });
    quilo::UpdateSettings([&](quilo::SettingsImage& s) { s.LogLevel = -1; });  // keep the run quiet
    if (size > quilo::bootp::kBufferSize) size = quilo::bootp::kBufferSize;
    // Half the inputs become well-formed PXE requests with fuzzed options, so
    // the answer builders are reached as well as the option walk.
    std::vector<uint8_t> buffer(quilo::bootp::kBufferSize, 0);
    if (size > 0) std::memcpy(buffer.data(), data, size);
    size_t length = size;
    if (size > 0 && (data[0] & 1)) {
        const uint8_t lead[] = {53, 1, static_cast<uint8_t>((data[0] & 4) ? 3 : 1), 60, 9, 'P', 'X', 'E', 'C', 'l',
                                'i', 'e', 'n', 't'};
        std::memset(buffer.data(), 0, buffer.size());
        std::memcpy(buffer.data(), data, std::min<size_t>(size, 236));
        buffer[0] = 1;
        buffer[12] = (data[0] & 2) ? 192 : 0;
        std::memcpy(&buffer[236], quilo::bootp::kMagicCookie, 4);
        std::memcpy(&buffer[240], lead, sizeof lead);
        const size_t tail = std::min(size, buffer.size() - 240 - sizeof lead);
        std::memcpy(&buffer[240 + sizeof lead], data, tail);
        length = 240 + sizeof lead + tail;
    }
    for (int port : {67, 4011}) {
        std::vector<uint8_t> copy = buffer;
        quilo::DhcpPacket packet{copy, length};
        size_t answer = 0;
        std::lock_guard lock(quilo::DhcpLock());
        if (!quilo::handleProxyRequest(port, packet, answer, settings, environment)) continue;
        if (answer < 243 || answer > copy.size() || copy[answer - 3] != 255) std::abort();
    }
    return 0;
}
