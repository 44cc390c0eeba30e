/*
 * Builds and removes a network namespace for test clients by running the ip tool through
 * RunCommand, and locates the scripted PXE client. Each setup step runs only if every earlier one
 * succeeded, so ok_ ends false at the first failure. The destructor deletes the namespace whenever
 * it was created, even if later steps failed.
 */
#include "testkit/client_namespace.h"

#include <unistd.h>

#include <cstdlib>

#include "testkit/test_environment.h"

namespace quilo::test {

ClientNamespace::ClientNamespace(const std::string& tag, const std::string& subnet) {
    const std::string id = std::to_string(::getpid());
    // The process id in every name keeps concurrently running test processes apart.
    ns_ = "quilo-" + tag + "-" + id;
    serverIf_ = "q" + tag + "s" + id;
    clientIf_ = "q" + tag + "c" + id;
    ok_ = RunCommand("ip netns add " + ns_) == 0;
    // Recorded right after the namespace exists, so the destructor removes it even when a later
    // step fails.
    created_ = ok_;
    // One command creates the veth pair and moves the client end into the namespace.
    ok_ = ok_ && RunCommand("ip link add " + serverIf_ + " type veth peer name " + clientIf_ + " netns " + ns_) == 0;
    ok_ = ok_ && RunCommand("ip addr add " + subnet + ".1/24 dev " + serverIf_ + " && ip link set " + serverIf_ +
                            " up") == 0;
    ok_ = ok_ && In("ip addr add " + subnet + ".40/24 dev " + clientIf_ + " && ip link set " + clientIf_ +
                    " up && ip link set lo up") == 0;
}

ClientNamespace::~ClientNamespace() {
    if (created_) RunCommand("ip netns del " + ns_);
}

int ClientNamespace::In(const std::string& command) const {
    // The command is wrapped in single quotes, so it must not itself contain one.
    return RunCommand("ip netns exec " + ns_ + " sh -c '" + command + "'");
}

std::string MissingPxeClientTools() {
    if (::geteuid() != 0) return "needs root for network namespaces";
    if (RunCommand("/usr/bin/python3 -c 'import scapy.all' 2>/dev/null") != 0) return "needs python3-scapy";
    return {};
}

std::string PxeClientCommand() {
    std::string tests = __FILE__;
    // Two cuts strip the file name and then "testkit", leaving the tests directory.
    tests = tests.substr(0, tests.rfind('/'));
    tests = tests.substr(0, tests.rfind('/'));
    // QUILO_SOURCE_DIR, when set, replaces the path derived from the compile-time file name.
    if (const char* source = std::getenv("QUILO_SOURCE_DIR")) tests = std::string(source) + "/tests";
    return "/usr/bin/python3 " + tests + "/dhcp/pxe_client.py";
}

}  // namespace quilo::test
