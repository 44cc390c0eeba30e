/*
 * Serves the web page's embedded files by name. Each file has a content type and an ETag made from
 * a hash of its bytes, and all of them are computed together on the first lookup.
 */
#include "gui/web/web_assets.h"

#include <array>
#include <cstdio>
#include <string>

namespace quilo::web {
namespace {

// FNV-1a of the bytes: the ETag only has to change when the file does.
std::string Tag(std::span<const std::uint8_t> bytes) {
    // 64-bit FNV-1a: start from the standard offset basis, then XOR in each byte and multiply by
    // the FNV prime.
    uint64_t hash = 1469598103934665603ULL;
    for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ULL;
    char text[24];
    // The ETag is 16 hexadecimal digits inside double quotes, as HTTP requires; the result is 18
    // characters plus the zero, which fits in 24.
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
    return text;
}

struct Entry {
    const char* name;
    const char* type;
    std::span<const std::uint8_t> (*bytes)();
};

constexpr Entry kEntries[] = {
    {"index.html", "text/html; charset=utf-8", embedded::WebIndexHtml},
    {"app.js", "text/javascript; charset=utf-8", embedded::WebAppJs},
    {"style.css", "text/css; charset=utf-8", embedded::WebStyleCss},
    {"favicon.svg", "image/svg+xml", embedded::WebFaviconSvg},
};

}  // namespace

const WebAsset* FindWebAsset(std::string_view name) {
    static const auto assets = [] {
        // The tags are static so the string_views stored in each WebAsset still point to live
        // strings after the lambda returns.
        static std::array<std::string, std::size(kEntries)> tags;
        std::array<WebAsset, std::size(kEntries)> list{};
        for (size_t i = 0; i < std::size(kEntries); ++i) {
            tags[i] = Tag(kEntries[i].bytes());
            list[i] = {kEntries[i].name, kEntries[i].type, tags[i], kEntries[i].bytes()};
        }
        return list;
    }();
    // Names are matched exactly and are case-sensitive; a name not found gives null.
    for (const auto& asset : assets)
        if (asset.name == name) return &asset;
    return nullptr;
}

}  // namespace quilo::web
