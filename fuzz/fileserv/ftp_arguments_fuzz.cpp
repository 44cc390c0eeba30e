// The argument parsers of PORT, REST, SITE CHMOD and the listing options.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fileserv/ftp_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quilo::fileserv;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // An accepted PORT argument must give a nonzero address and port.
    if (auto target = ParsePortArgument(text)) {
        if (target->address == 0 || target->port == 0) __builtin_trap();
    }
    (void)ParseRestOffset(text);
    const SiteChmod chmod = ParseSiteChmod(text);
    if (chmod.status == SiteChmodStatus::Ok) {
        // An accepted mode fits in 07777 and the path is non-empty and within kFtpMaxPath.
        if (chmod.mode > 07777 || chmod.path.empty() || chmod.path.size() > kFtpMaxPath) __builtin_trap();
    }
    const SiteChmod prefixed = ParseSiteChmod("CHMOD " + text);
    // Any text after "CHMOD " must still be recognised as a chmod, whether or not it parses.
    if (prefixed.status == SiteChmodStatus::NotChmod) __builtin_trap();
    const ListOptions options = ParseListOptions(text);
    if (options.path && (options.path->empty() || (*options.path)[0] == ' ')) __builtin_trap();
    // Arguments derived from the input size vary the fields; every formatted line must end with
    // CRLF.
    const std::string line = FormatListLine(static_cast<uint16_t>(size * 37), size & 1, size, 0, size, text, true);
    if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) __builtin_trap();
    return 0;
}
