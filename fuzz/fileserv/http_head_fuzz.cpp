// Bytes as a client may send them: where the first head ends, the traversal
// guard and the request-parser check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fileserv/generic_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const size_t length = quilo::fileserv::RequestHeadLength(bytes);
    if (length > size) __builtin_trap();
    const std::string_view head = length ? bytes.substr(0, length) : bytes;
    bool keepAlive = false;
    if (quilo::fileserv::TraversalGuard(head)) quilo::fileserv::CheckRequestHead(head, keepAlive);
    return 0;
}
