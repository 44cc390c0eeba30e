// Arbitrary datagrams on the syslog port: validation and the three output
// forms must stay inside the datagram and keep every byte printable ASCII.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "udpserv/syslog_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> datagram(data, size);
    if (!quilo::IsSyslogDatagram(datagram)) return 0;
    const auto text = quilo::SyslogText(datagram);
    if (text.size() != size) std::abort();
    // Nothing a sender chose can end a line or reach a terminal as a control.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x7F || static_cast<unsigned char>(c) < 0x20) std::abort();
    const auto line = quilo::SyslogFileLine("Sat Dec  5 17:13:28 2026", text);
    if (line.size() != 26 + size + 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) std::abort();
    const auto event = quilo::SyslogConsoleEvent("10.0.0.1", text);
    if (event.size() != size + 17) std::abort();
    return 0;
}
