// Request targets through the percent decoder and back through the encoder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fileserv/http_pages.h"
#include "fileserv/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto decoded = quilo::fileserv::PercentDecode(text);
    if (decoded && decoded->size() > text.size()) __builtin_trap();
    // What the listing and the 301 put into a link must read back as the name.
    const std::string encoded = quilo::fileserv::PercentEncode(text, true);
    if (encoded.find_first_of("\r\n \"<>#?") != std::string::npos) __builtin_trap();
    const auto back = quilo::fileserv::PercentDecode(encoded);
    if (!back || *back != text) __builtin_trap();
    quilo::fileserv::PathRefused(text);
    quilo::fileserv::QueryParameter(text, "sort");
    return 0;
}
