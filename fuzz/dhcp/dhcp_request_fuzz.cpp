// Feeds arbitrary datagrams to the option walker, the client description and
// the server-mode handler (with a small pool, static leases, filters and
// option records), checking that the answer stays inside the buffer.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/settings.h"
#include "dhcp/server/client_info.h"
#include "dhcp/server/dhcp_server.h"
#include "dhcp/server/dhcp_server_state.h"
#include "dhcp/server/dhcp_thread.h"

namespace {

quilo::DhcpSettings& Settings() {
    static quilo::DhcpSettings settings = [] {
        quilo::DhcpSettings s;
        s.poolStart = htonl(0x0A0000FA);  // 10.0.0.250, crosses a .255 boundary
        s.poolSize = 8;
        s.leaseTime = 60;
        s.mask = htonl(0xFFFFFF00);
        s.procStatLeases = 1;
        quilo::validateStaticLease("02:00:00:00:00:05|10.1.2.3", s.staticLeases[0]);
        quilo::validateBootFile("pxequilo.0|7?efi7.efi|9i?ipxe.efi", s.bootFiles);
        quilo::validateDhcpOption("128|" + std::string(250, 'x'), s.options[0].encoded, s.option67);
        quilo::validateDhcpOption("66|tftp.example", s.options[1].encoded, s.option67);
        return s;
    }();
    return settings;
}

}  // namespace

void HandleOnce(const std::vector<uint8_t>& datagram, bool binl);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> raw(data, data + size);
    HandleOnce(raw, (size & 1) != 0);
    // The same bytes as the options of a well-formed request, so that random
    // input reaches the handler's message types and not only the header checks.
    std::vector<uint8_t> framed(240, 0);
    framed[0] = 1;
    framed[1] = 1;
    framed[2] = 6;
    framed[28] = 2;
    framed[33] = size ? data[0] & 7 : 0;
    framed[236] = 0x63, framed[237] = 0x82, framed[238] = 0x53, framed[239] = 0x63;
    framed.insert(framed.end(), data, data + size);
    HandleOnce(framed, (size & 2) != 0);
    return 0;
}

void HandleOnce(const std::vector<uint8_t>& datagram, bool binl) {
    using namespace quilo;
    const uint8_t* data = datagram.data();
    const size_t size = datagram.size();
    static bool initialised = [] {
        UpdateSettings([&](SettingsImage& s) { s.LogLevel = -1; });  // no log output
        Leases().Configure({0x0A0000FA, 8}, 60);
        NetworkProbes().addressInUse = [](uint32_t a) { return (a & 0x01000000) != 0; };
        NetworkProbes().resolveHardware = [](uint32_t) {
            return std::optional<HardwareAddress>(HardwareAddress{1, 2, 3, 4, 5, 6});
        };
        return true;
    }();
    (void)initialised;
    std::vector<uint8_t> buffer(bootp::kBufferSize, 0);
    const size_t length = std::min(size, buffer.size());
    std::copy(data, data + length, buffer.begin());
    DhcpPacket packet{buffer, length};
    for (uint8_t code : {50, 53, 60, 77, 93, 255}) (void)findOption(packet.Received(), code);
    (void)AnswerDestinationOf(packet);
    size_t answerLength = 0;
    AnswerEnvironment environment{binl, "fuzzhost", 0, /*pingAddress=*/true};  // the ping path runs too
    std::lock_guard lock(DhcpLock());
    if (handleDhcpRequest(67, packet, answerLength, Settings(), environment) && answerLength > buffer.size()) std::abort();
}
