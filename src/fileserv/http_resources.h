#pragma once
#include <cstddef>
#include <string_view>

namespace quilo::fileserv {

// The pictures that listings refer to, and the icon served when the root has
// none of its own: 16x16 GIF89a images of 578, 562 and 97 bytes and a
// 1150-byte icon file (one 32-bit 16x16 image).
extern const unsigned char kImgUpFolder[578];
extern const unsigned char kImgFolder[562];
extern const unsigned char kImgFile[97];
extern const unsigned char kFavicon[1150];

struct BuiltinResource {
    const char* path;
    const unsigned char* bytes;
    size_t size;
};

// The built-in resource answering `path`; "/favicon.ico" only while the root
// holds no icon of its own.
const BuiltinResource* FindBuiltinResource(std::string_view path, bool ownIcon);

}  // namespace quilo::fileserv
