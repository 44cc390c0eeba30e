// Request lines and headers from anyone who reaches the web console: the route
// decoder and the Host, Origin, cookie and bearer checks take any bytes.
#include <cstdint>
#include <string_view>

#include "gui/web/web_model.h"
#include "gui/web/web_security.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    static const char* kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE"};
    const char* method = kMethods[data[0] % 5];
    (void)quilo::web::DecodeRoute(method, text);
    const quilo::web::HostPolicy policy{"127.0.0.1", 8094, "console.example", (data[0] & 0x80) != 0};
    (void)quilo::web::HostAllowed(policy, text);
    (void)quilo::web::OriginAllowed(policy, text);
    (void)quilo::web::CookieValue(text, "quilo_session");
    (void)quilo::web::BearerToken(text);
    (void)quilo::web::SseFrame(size, text).size();
    (void)quilo::web::LogViewFor(text);
    return 0;
}
