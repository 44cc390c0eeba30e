#include "dhcp/config/patterns.h"

#include <string>

namespace quilo::dhcp_patterns {
namespace {

// Starts with "^", so every pattern built on it is anchored at the start of the text.
const std::string kCode = R"(^\d{1,3}\|)";
const std::string kIp = R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})";
const std::string kMac = R"(([0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2})";

// A boot-file list: items "tag?name" separated by "|", where only the first
// item may leave out its tag (the default item). A name may start with one
// slash or backslash; its components exclude , < > ; " \ / | * ? and space
// (and the colon in the BCD overwrite).
std::string BootList(bool excludeColon) {
    // A component excludes the list and path separators; the overwrite variant also excludes the
    // colon.
    const std::string component = excludeColon ? R"([^,<>;"\\/|*? :]+)" : R"([^,<>;"\\/|*? ]+)";
    const std::string name = R"([\\/]?)" + component + R"((?:[\\/])" + component + ")*";
    // A tag is one digit, or 0, 6, 7 or 9 followed by "i", and then "?"; e.g. "7?name" or
    // "6i?name".
    const std::string item = R"((?:[0679]i|[0-9])\?)" + name;
    // Only the first item may be a bare name: "name|7?other" matches, while "7?name|other" matches
    // only up to its first item.
    return "(?:" + name + "|" + item + ")" + R"((?:\|)" + item + ")*";
}

}  // namespace

const Regex& CodePrefix() {
    static const Regex r(kCode);
    return r;
}
const Regex& HexPrefix() {
    static const Regex r(kCode + "0x");
    return r;
}
const Regex& AddressList() {
    static const Regex r(kCode + kIp + "(," + kIp + ")*");
    return r;
}
const Regex& SingleAddress() {
    static const Regex r(kCode + kIp);
    return r;
}
const Regex& AddressPairs() {
    static const Regex r(kCode + kIp + "," + kIp + "(," + kIp + "," + kIp + ")*");
    return r;
}
const Regex& ClasslessRoutes() {
    // The triple is rebuilt on every call, but it is compiled only on the first.
    const std::string triple = kIp + "," + kIp + "," + kIp;
    static const Regex r(kCode + triple + "(," + triple + ")*");
    return r;
}
const Regex& Hex() {
    static const Regex r(kCode + R"(0x([\da-fA-F][\da-fA-F]){1,255})");
    return r;
}
const Regex& Flag() {
    static const Regex r(kCode + R"(\d{1,3})");
    return r;
}
const Regex& Number(int code) {
    // Code 2 may start with minus signs before up to 10 digits. Codes not listed here, such as 24,
    // 35 and 38, take the 10-digit default.
    static const Regex timeOffset(kCode + R"((-*)\d{1,10})");
    static const Regex upTo5(kCode + R"(\d{1,5})");
    static const Regex upTo3(kCode + R"(\d{1,3})");
    static const Regex upTo10(kCode + R"(\d{1,10})");
    switch (code) {
        case 2: return timeOffset;
        case 13: case 22: case 26: return upTo5;
        case 23: case 37: case 46: return upTo3;
        default: return upTo10;
    }
}
const Regex& MtuList() {
    static const Regex r(kCode + R"(\d{1,5}(,\d{1,5})*)");
    return r;
}
const Regex& NameServiceList() {
    static const Regex r(kCode + R"(\d{1,3}(,\d{1,3})*)");
    return r;
}
const Regex& Option67() {
    static const Regex r(kCode + BootList(false));
    return r;
}
const Regex& BootFileList() {
    // The Boot File field has no code prefix, so it is anchored with "^" alone.
    static const Regex r("^" + BootList(false));
    return r;
}
const Regex& Overwrite252() {
    // The code is the literal 252, not any three digits.
    static const Regex r(R"(^252\|)" + BootList(true));
    return r;
}
const Regex& BareAddress() {
    static const Regex r("^" + kIp);
    return r;
}
const Regex& BareAddressList() {
    static const Regex r("^" + kIp + "(," + kIp + ")*");
    return r;
}
const Regex& MaskPrefix() {
    // The mask as "/n" with 1 or 2 digits, e.g. "/24".
    static const Regex r(R"(^/\d{1,2})");
    return r;
}
const Regex& StaticLease() {
    static const Regex r("^" + kMac + R"(\|)" + kIp);
    return r;
}
const Regex& MacFilter() {
    // The "|MASK" part may appear at most once.
    static const Regex r("^" + kMac + R"((\|)" + kMac + "){0,1}");
    return r;
}

}  // namespace quilo::dhcp_patterns
