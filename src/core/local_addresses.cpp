/*
 * Keeps the host's IPv4 address list behind one mutex and tells the console when it changes. The
 * Scheduler thread (IpPoolingThread) refreshes the list at start, after each address-change notice
 * and at least every 20 seconds. A refresh builds a new list from the test source or the system,
 * compares all 244 bytes with the stored list and sends only a list that differs.
 * ResendLocalAddresses forces the next refresh to send by changing the stored count.
 */
#include "core/local_addresses.h"

#include <cstring>
#include <mutex>

#include "core/console_channel.h"
#include "core/console_messages.h"
#include "core/log.h"
#include "core/service_table.h"
#include "platform/event.h"
#include "platform/net_interfaces.h"

namespace quilo {
namespace {

std::mutex g_listMutex;
LocalAddressList g_list;
std::function<std::vector<uint32_t>()> g_source;

std::vector<uint32_t> SystemAddresses() {
    std::vector<uint32_t> addresses;
    for (const auto& entry : ListLocalAddresses()) addresses.push_back(entry.address);
    return addresses;
}

LocalAddressList FreshList() {
    std::function<std::vector<uint32_t>()> source;
    {
        std::lock_guard lock(g_listMutex);
        source = g_source;
    }
    LocalAddressList fresh;
    // The source is copied under the lock and called outside it, so a slow source never holds up
    // CopyLocalAddresses. Addresses past the 30th are dropped, and the second column stays zero.
    for (uint32_t address : source ? source() : SystemAddresses()) {
        if (fresh.count == kMaxLocalAddresses) break;
        fresh.entries[fresh.count++][0] = address;
    }
    return fresh;
}

}  // namespace

LocalAddressList CopyLocalAddresses() {
    std::lock_guard lock(g_listMutex);
    return g_list;
}

void ResendLocalAddresses() {
    {
        std::lock_guard lock(g_listMutex);
        // Raising the stored count makes the next comparison fail even when the addresses are
        // unchanged, so the woken Scheduler sends the same list again.
        ++g_list.count;
    }
    WakeService(kScheduler);
}

void RefreshLocalAddresses() {
    LocalAddressList fresh = FreshList();
    {
        std::lock_guard lock(g_listMutex);
        if (std::memcmp(&fresh, &g_list, sizeof fresh) == 0) return;
        g_list = fresh;
    }
    SendToConsole(kMsgInterfaceList, &fresh, sizeof fresh, false);
}

void SetLocalAddressSource(std::function<std::vector<uint32_t>()> source) {
    std::lock_guard lock(g_listMutex);
    g_source = std::move(source);
}

void IpPoolingThread() {
    auto stopEvent = ServiceStopEvent(kScheduler);
    AddressChangeWatcher watcher;
    RefreshLocalAddresses();
    do {
        Waitable items[2];
        int n = 0;
        if (stopEvent) items[n++] = Waitable::Of(*stopEvent);
        if (watcher.valid()) items[n++] = Waitable::Readable(watcher.fd());
        // The 20000 ms limit makes the list get checked every 20 seconds even without a notice.
        int ready = WaitForAny(std::span<const Waitable>(items, n), 20000);
        if (ready >= 0 && items[ready].fd >= 0) watcher.Drain();
        RefreshLocalAddresses();
    } while (ServiceRunning(kScheduler));
    TraceLine("Thread Inf: *** IP Pooling thread ends here\n");
}

}  // namespace quilo
