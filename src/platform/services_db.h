#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace quilo {

// Port of a named service from the system's services database (/etc/services),
// for protocol "udp" or "tcp"; none when the name is not listed.
std::optional<uint16_t> LookupServicePort(const std::string& name, const std::string& protocol);

}  // namespace quilo
