/*
 * Keeps one process-wide BINL handler in an atomic pointer, so it can be installed and read on
 * different threads; without a handler no datagram is taken.
 */
#include "dhcp/server/proxy_binl_seam.h"

#include <atomic>

namespace quilo {
namespace {
std::atomic<BinlDatagramHandler> g_binlHandler{nullptr};
}  // namespace

void SetBinlDatagramHandler(BinlDatagramHandler handler) { g_binlHandler = handler; }

bool OfferDatagramToBinl(const uint8_t* data, size_t length, const sockaddr_in& sender) {
    BinlDatagramHandler handler = g_binlHandler.load();
    return handler && handler(data, length, sender);
}

}  // namespace quilo
