/*
 * Screens an image proposed for publishing against the current one. Each out-of-range integer, bad
 * port pair or unparsable local address in image is put back to its value in current, and one line
 * describing the refusal is returned for each. Checks run in a fixed order: single ranges, then
 * the two port pairs, then the addresses, so a pair check sees any end already restored by its
 * range check. An empty result means image was left untouched.
 */
#include "core/settings_check.h"

#include <arpa/inet.h>

#include <climits>
#include <cstddef>
#include <cstring>

namespace quilo {
namespace {

// Bounds are inclusive; text states the accepted range in the refusal line.
struct IntRange {
    const char* name;
    size_t offset;
    int32_t low;
    int32_t high;
    const char* text;
};

#define QUILO_RANGE(name, low, high, text) IntRange{#name, offsetof(SettingsImage, name), low, high, text}

constexpr IntRange kRanges[] = {
    QUILO_RANGE(TFTP_Port, 1, 65535, "1 to 65535"),
    QUILO_RANGE(TFTP_EnforceWindowsize, 1, 8, "1 to 8"),
    QUILO_RANGE(TFTP_LimitNegotiatedWindowsize, 0, 64, "0 to 64"),
    QUILO_RANGE(TFTP_MinInterFrameDelay, 0, INT32_MAX, "0 or more microseconds"),
    QUILO_RANGE(TFTP_Timeout, 1, 255, "1 to 255 seconds"),
    QUILO_RANGE(TFTP_MaxRetransmit, 1, INT32_MAX, "1 or more"),
    QUILO_RANGE(TFTP_SecurityLevel, 0, 3, "0 to 3"),
    QUILO_RANGE(TFTP_LowestUDPPort, 0, 65535, "0 to 65535"),
    QUILO_RANGE(TFTP_HighestUDPPort, 0, 65535, "0 to 65535"),
    QUILO_RANGE(FTP_Port, 1, 65535, "1 to 65535"),
    QUILO_RANGE(FTP_LowestDataPort, 1, 65535, "1 to 65535"),
    QUILO_RANGE(FTP_HighestDataPort, 1, 65535, "1 to 65535"),
    QUILO_RANGE(HTTP_Port, 1, 65535, "1 to 65535"),
    QUILO_RANGE(NFS_MountdPort, 1, 65535, "1 to 65535"),
    QUILO_RANGE(NFS_NFSdPort, 1, 65535, "1 to 65535"),
    QUILO_RANGE(LogLevel, 0, 15, "0 to 15"),
};

struct AddressKey {
    const char* name;
    size_t offset;
};

#define QUILO_ADDRESS(name) AddressKey{#name, offsetof(SettingsImage, name)}

constexpr AddressKey kAddresses[] = {
    QUILO_ADDRESS(TFTP_LocalIP), QUILO_ADDRESS(FTP_LocalIP),    QUILO_ADDRESS(HTTP_LocalIP),
    QUILO_ADDRESS(NFS_LocalIP),  QUILO_ADDRESS(DNS_LocalIP),    QUILO_ADDRESS(SYS_LOGLocalIP),
    QUILO_ADDRESS(SNTP_LocalIP), QUILO_ADDRESS(DHCP_LocalIP),
};

// memcpy reads and writes at any byte offset, because the image is packed with 1-byte alignment
// and its integers need not be aligned.
void CopyIntAt(SettingsImage& image, const SettingsImage& current, size_t offset) {
    std::memcpy(reinterpret_cast<char*>(&image) + offset, reinterpret_cast<const char*>(&current) + offset,
                sizeof(int32_t));
}

int32_t IntAt(const SettingsImage& image, size_t offset) {
    int32_t value;
    std::memcpy(&value, reinterpret_cast<const char*>(&image) + offset, sizeof value);
    return value;
}

// A port pair: low to high within 1 to 65535 (or 0:0 where the system may
// choose), low below high where `strict`.
void CheckPair(SettingsImage& image, const SettingsImage& current, size_t lowAt, size_t highAt, const char* names,
               bool zeroPair, bool strict, std::vector<std::string>& refused) {
    // For example, FTP 50000:50000 fails the strict low-below-high test. TFTP 0:0 passes as the
    // allowed zero pair, but TFTP 0:5000 fails because its low end is below 1.
    const int32_t low = IntAt(image, lowAt), high = IntAt(image, highAt);
    if (zeroPair && low == 0 && high == 0) return;
    if (low >= 1 && high >= 1 && (strict ? low < high : low <= high)) return;
    refused.push_back(std::string(names) + "=" + std::to_string(low) + ":" + std::to_string(high) + " refused: " +
                      (zeroPair ? "0:0, or " : "") + "1 to 65535 with the low end " +
                      (strict ? "below" : "not above") + " the high end");
    // Both ends are restored even when only one is wrong, so the pair left in image is one the
    // current image already held.
    CopyIntAt(image, current, lowAt);
    CopyIntAt(image, current, highAt);
}

}  // namespace

std::vector<std::string> RefuseOutOfRangeSettings(SettingsImage& image, const SettingsImage& current) {
    std::vector<std::string> refused;
    for (const auto& range : kRanges) {
        const int32_t value = IntAt(image, range.offset);
        if (value >= range.low && value <= range.high) continue;
        refused.push_back(std::string(range.name) + "=" + std::to_string(value) + " refused: " + range.text);
        CopyIntAt(image, current, range.offset);
    }
    CheckPair(image, current, offsetof(SettingsImage, TFTP_LowestUDPPort), offsetof(SettingsImage, TFTP_HighestUDPPort),
              "TFTP_LowestUDPPort:TFTP_HighestUDPPort", true, false, refused);
    CheckPair(image, current, offsetof(SettingsImage, FTP_LowestDataPort), offsetof(SettingsImage, FTP_HighestDataPort),
              "FTP_LowestDataPort:FTP_HighestDataPort", false, true, refused);
    for (const auto& key : kAddresses) {
        char* text = reinterpret_cast<char*>(&image) + key.offset;
        in_addr parsed{};
        if (text[0] == '\0' || ::inet_pton(AF_INET, text, &parsed) == 1) continue;
        refused.push_back(std::string(key.name) + "=" + text + " refused: a dotted IPv4 address, or empty for all");
        // Copies the whole 16-byte field from current, terminator included.
        std::memcpy(text, reinterpret_cast<const char*>(&current) + key.offset, 16);
    }
    return refused;
}

}  // namespace quilo
