#pragma once
#include <cstdint>
#include <span>
#include <string_view>

// The page's files, carried inside quilo-console (quilo_embed_file in this
// folder's CMakeLists.txt).
namespace quilo::embedded {
std::span<const std::uint8_t> WebIndexHtml();
std::span<const std::uint8_t> WebAppJs();
std::span<const std::uint8_t> WebStyleCss();
std::span<const std::uint8_t> WebFaviconSvg();
}  // namespace quilo::embedded

namespace quilo::web {

struct WebAsset {
    std::string_view name, contentType, etag;
    std::span<const std::uint8_t> bytes;
};
// The asset of that name, or none.
const WebAsset* FindWebAsset(std::string_view name);

}  // namespace quilo::web
