#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quilo {

// Size of the DHCP settings block that travels with replies 105 and command 208.
inline constexpr size_t kDhcpSettingsBlockSize = 17704;

// What the console link asks of services that live outside the core. The
// program binds them at start; a hook left empty makes its command do nothing
// beyond what the core itself does (log lines, replies with what exists).
struct ConsoleCommandHooks {
    // Command 200: stop the running TFTP transfer with this id; false when no
    // transfer has it.
    bool (*abortTftpTransfer)(uint32_t transferId) = nullptr;
    // Reply 105: the current DHCP settings block, kDhcpSettingsBlockSize bytes.
    std::vector<uint8_t> (*dhcpSettingsBlock)() = nullptr;
    // Command 208: replace the DHCP settings with this block and save them.
    void (*storeDhcpSettings)(const uint8_t* block, size_t size) = nullptr;
    // Command 213: free the lease of this address (network order) and wake
    // DHCP; false when no lease holds it.
    bool (*deleteLease)(uint32_t address) = nullptr;
};

void SetConsoleCommandHooks(const ConsoleCommandHooks& hooks);
const ConsoleCommandHooks& ConsoleHooks();

}  // namespace quilo
