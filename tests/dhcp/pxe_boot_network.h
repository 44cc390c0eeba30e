#pragma once
// The pieces shared by the tests that boot a real PXE firmware in QEMU: a
// boot LAN in the calling thread's network namespace (a bridge holding
// 192.168.20.1/24 and the machine's tap), optionally with dnsmasq handing out
// the addresses from a named namespace behind a veth on the bridge, and the
// virtual machine itself. Call test::EnterPrivateNetworkNamespace first so
// that nothing of this reaches the host's interfaces.
#include <string>

#include "testkit/test_environment.h"

namespace quilo::test {

// kUefi boots with the firmware's own PXE; kUefiIpxe with the iPXE EFI ROM of
// an e1000 card, which asks as architecture 7 with the iPXE user class.
// kUefi32: 32-bit UEFI (ovmf-ia32), which Debian ships only with Secure
// Boot support; it runs under qemu-system-i386.
enum class Firmware { kBios, kUefi, kUefiIpxe, kUefi32 };

// Why a boot test cannot run here; empty when it can.
std::string MissingPxeBootTools(Firmware firmware);

class PxeBootNetwork {
public:
    static constexpr const char* kServerAddress = "192.168.20.1";

    // With an address server, dnsmasq (no PXE) leases 192.168.20.50-60.
    PxeBootNetwork(const TempDir& dir, bool withAddressServer);
    ~PxeBootNetwork();
    PxeBootNetwork(const PxeBootNetwork&) = delete;
    PxeBootNetwork& operator=(const PxeBootNetwork&) = delete;

    bool ok() const { return ok_; }
    const std::string& tap() const { return tap_; }
    std::string AddressServerLog() const;

private:
    bool StartAddressServer();

    const TempDir& dir_;
    std::string id_, serverNs_, bridge_, tap_, veth_;
    bool namespaceCreated_ = false, ok_ = false;
};

// A QEMU machine (TCG, no KVM needed) booting from its network card, its
// serial console written to a file. It runs under `timeout`, which stays its
// parent, so a test that dies leaves no machine running beyond the bound; the
// destructor ends it on every other path.
class PxeVirtualMachine {
public:
    PxeVirtualMachine(const TempDir& dir, const std::string& tap, Firmware firmware, int timeoutSeconds);
    ~PxeVirtualMachine() { Stop(); }
    PxeVirtualMachine(const PxeVirtualMachine&) = delete;
    PxeVirtualMachine& operator=(const PxeVirtualMachine&) = delete;

    bool started() const { return started_; }
    // Unique per test process, so that machines of parallel tests never share one.
    const std::string& mac() const { return mac_; }
    std::string Serial() const;
    std::string SerialText() const;  // without the terminal's control sequences
    std::string Output() const;  // QEMU's own messages
    void Stop();

private:
    const TempDir& dir_;
    std::string mac_;
    bool started_ = false;
};

}  // namespace quilo::test
