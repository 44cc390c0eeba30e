// Range header values and the headers they are found in.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fileserv/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto range = quilo::fileserv::ParseByteRange(text);
    using Kind = quilo::fileserv::ByteRange::Kind;
    if (range.kind == Kind::None && (range.first != UINT64_MAX || range.last != UINT64_MAX)) __builtin_trap();
    // The head must outlive the view FindHeader gives into it.
    const std::string head = "GET / HTTP/1.1\r\n" + text + "\r\n\r\n";
    if (auto value = quilo::fileserv::FindHeader(head, "Range")) {
        if (value->find('\n') != std::string_view::npos) __builtin_trap();
        quilo::fileserv::ParseByteRange(*value);
    }
    return 0;
}
