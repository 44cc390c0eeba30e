#pragma once
#include <string>

namespace quilo::test {

// A named network namespace for test clients, joined to the calling thread's
// namespace by a veth pair: the server end gets <subnet>.1/24 here, the
// client end <subnet>.40/24 there. The names carry the tag and this
// process's id, so that tests running at once never meet. Deleting the named
// namespace (done by the destructor) removes both ends.
class ClientNamespace {
public:
    // tag: at most 3 characters (interface names are limited to 15).
    ClientNamespace(const std::string& tag, const std::string& subnet);
    ~ClientNamespace();
    ClientNamespace(const ClientNamespace&) = delete;
    ClientNamespace& operator=(const ClientNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& clientInterface() const { return clientIf_; }
    // Runs a shell command in the client namespace (inside sh -c '...').
    int In(const std::string& command) const;

private:
    std::string ns_, serverIf_, clientIf_;
    bool ok_ = false, created_ = false;
};

// Why the scripted PXE client (tests/dhcp/pxe_client.py) cannot run here;
// empty when it can: it needs root for the namespaces and python3-scapy.
std::string MissingPxeClientTools();
// The command that runs the scripted PXE client, found through
// QUILO_SOURCE_DIR (set by ctest) or else this file's own path.
std::string PxeClientCommand();

}  // namespace quilo::test
