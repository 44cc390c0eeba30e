#pragma once
#include <cstdint>

namespace quilo {

// The first IPv4 address of the host's own name (network order), 0 when the
// name does not resolve; the reference identifier of every reply.
uint32_t HostReferenceId();

// Thread entry of the SNTP record.
void SntpServerThread();

}  // namespace quilo
