// Path arguments: the normaliser and the virtual path never climb above the
// top and always give a path the service can use.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fileserv/ftp_protocol.h"

static bool HasDotDotComponent(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string normal = quilo::fileserv::NormalizeFtpPath(text);
    if (normal.empty()) __builtin_trap();
    if (normal.find("//") != std::string::npos || normal.find('\\') != std::string::npos) __builtin_trap();
    if (HasDotDotComponent(normal)) __builtin_trap();
    if (quilo::fileserv::NormalizeFtpPath(normal) != normal) __builtin_trap();
    auto virtualPath = quilo::fileserv::FtpVirtualPath("/cur", text);
    if (virtualPath) {
        if (virtualPath->empty() || (*virtualPath)[0] != '/') {
            // Only a drive prefix may stand first.
            if (virtualPath->size() < 3 || (*virtualPath)[1] != ':') __builtin_trap();
        }
        if (virtualPath->size() > quilo::fileserv::kFtpMaxPath) __builtin_trap();
        if (HasDotDotComponent(*virtualPath)) __builtin_trap();
    }
    return 0;
}
