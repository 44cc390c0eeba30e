#include "pxe_boot_network.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>

namespace quilo::test {
namespace {

constexpr const char* kQemu = "/usr/bin/qemu-system-x86_64";
constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
constexpr const char* kOvmfCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";
constexpr const char* kOvmfVars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
constexpr const char* kQemu32 = "/usr/bin/qemu-system-i386";
constexpr const char* kOvmf32Code = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
constexpr const char* kOvmf32Vars = "/usr/share/OVMF/OVMF32_VARS_4M.fd";
constexpr const char* kIpxeEfiRom = "/usr/lib/ipxe/qemu/efi-e1000.rom";

bool Exists(const char* path) { return ::access(path, F_OK) == 0; }

// Ends the process whose id a pid file holds, if any.
void KillFromPidFile(const std::string& pidFile, int signal) {
    std::ifstream in(pidFile);
    long pid = 0;
    if (in >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), signal);
}

// Only the low 24 bits of the pid are used: pid 74565 (0x012345) gives 52:54:00:01:23:45, and pids
// 2^24 apart would share a MAC. The buffer holds 17 characters plus the terminator.
std::string MacOfThisProcess() {
    const unsigned pid = static_cast<unsigned>(::getpid());
    char text[18];
    std::snprintf(text, sizeof text, "52:54:00:%02x:%02x:%02x", (pid >> 16) & 0xff, (pid >> 8) & 0xff, pid & 0xff);
    return text;
}

// Each result ends in "mac=" so that the caller can append the MAC directly. An empty result means
// the variable store could not be copied, and the constructor then leaves the machine not started.
std::string FirmwareArguments(const TempDir& dir, Firmware firmware) {
    // BIOS relies on the e1000's default option ROM, which MissingPxeBootTools checks as
    // pxe-e1000.rom.
    if (firmware == Firmware::kBios) return "-machine pc -boot n -device e1000,netdev=n0,bootindex=1,mac=";
    const bool ia32 = firmware == Firmware::kUefi32;
    // The variable store is written by the firmware: each machine gets a copy.
    const std::string vars = dir.File("OVMF_VARS.fd");
    if (RunCommand(std::string("cp ") + (ia32 ? kOvmf32Vars : kOvmfVars) + " " + vars) != 0) return {};
    // The Secure Boot build needs SMM and a flash that only SMM may write.
    const std::string machine =
        ia32 ? "-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on" : "-machine q35";
    const std::string common = machine + " -drive if=pflash,format=raw,readonly=on,file=" +
                               (ia32 ? kOvmf32Code : kOvmfCode) + " -drive if=pflash,format=raw,file=" + vars;
    // An e1000 card with the iPXE EFI ROM: iPXE boots under the UEFI firmware.
    if (firmware == Firmware::kUefiIpxe)
        return common + " -device e1000,netdev=n0,romfile=" + kIpxeEfiRom + ",bootindex=1,mac=";
    // A virtio card without option ROM: the firmware's own PXE boots, not iPXE.
    return common + " -device virtio-net-pci,netdev=n0,romfile=,bootindex=1,mac=";
}

}  // namespace

// Conditions are checked in order and the first that fails is returned. Root comes first because
// every other step needs namespaces. kQemu is required for every firmware, so kUefi32 needs both
// emulators.
std::string MissingPxeBootTools(Firmware firmware) {
    if (::geteuid() != 0) return "needs root for network namespaces";
    if (!Exists(kQemu) || !Exists("/dev/net/tun")) return "needs qemu-system-x86 and /dev/net/tun";
    if (firmware == Firmware::kBios && !Exists("/usr/lib/ipxe/qemu/pxe-e1000.rom")) return "needs ipxe-qemu";
    if ((firmware == Firmware::kUefi || firmware == Firmware::kUefiIpxe) && (!Exists(kOvmfCode) || !Exists(kOvmfVars)))
        return "needs ovmf";
    if (firmware == Firmware::kUefi32 && (!Exists(kQemu32) || !Exists(kOvmf32Code) || !Exists(kOvmf32Vars)))
        return "needs ovmf-ia32 and qemu-system-x86";
    if (firmware == Firmware::kUefiIpxe && !Exists(kIpxeEfiRom)) return "needs ipxe-qemu";
    return {};
}

// For pid 4242 the names are qpxa4242, qpxb4242, qpxt4242 and qpxv4242, which stay within the
// kernel's 15-character interface name limit. The commands are chained with &&, so the first
// failure skips the rest and leaves ok_ false.
PxeBootNetwork::PxeBootNetwork(const TempDir& dir, bool withAddressServer)
    : dir_(dir), id_(std::to_string(::getpid())), serverNs_("qpxa" + id_), bridge_("qpxb" + id_),
      tap_("qpxt" + id_), veth_("qpxv" + id_) {
    ok_ = RunCommand("ip link add " + bridge_ + " type bridge && ip link set " + bridge_ + " up && ip addr add " +
                     kServerAddress + "/24 dev " + bridge_ + " && ip tuntap add dev " + tap_ +
                     " mode tap && ip link set " + tap_ + " master " + bridge_ + " up") == 0;
    if (ok_ && withAddressServer) ok_ = StartAddressServer();
}

bool PxeBootNetwork::StartAddressServer() {
    if (!Exists(kDnsmasq)) return false;
    // Recorded before the remaining steps, so the destructor deletes the namespace even when the
    // veth or dnsmasq fails.
    namespaceCreated_ = RunCommand("ip netns add " + serverNs_) == 0;
    if (!namespaceCreated_) return false;
    const std::string in = "ip netns exec " + serverNs_ + " ";
    // The veth's peer is moved into the namespace as eth0 and given 192.168.20.2. dnsmasq runs
    // with --port=0, which turns off its DNS, and it detaches into the background by default, so
    // RunCommand returns.
    return RunCommand("ip link add " + veth_ + " type veth peer name eth0 netns " + serverNs_ + " && ip link set " +
                      veth_ + " master " + bridge_ + " up") == 0 &&
           RunCommand(in + "sh -c 'ip addr add 192.168.20.2/24 dev eth0 && ip link set eth0 up && ip link set lo up'") ==
               0 &&
           RunCommand(in + kDnsmasq +
                      " --port=0 --interface=eth0 --bind-interfaces --no-resolv --no-hosts "
                      "--dhcp-range=192.168.20.50,192.168.20.60,1h --dhcp-leasefile=" + dir_.File("leases") +
                      " --pid-file=" + dir_.File("dnsmasq.pid") + " --log-facility=" + dir_.File("dnsmasq.log") +
                      " --log-dhcp") == 0;
}

PxeBootNetwork::~PxeBootNetwork() {
    // dnsmasq is killed before the namespace goes, because a namespace with a live process in it
    // outlives its deleted name.
    KillFromPidFile(dir_.File("dnsmasq.pid"), SIGKILL);
    if (namespaceCreated_) RunCommand("ip netns del " + serverNs_);
    RunCommand("ip link del " + veth_ + " 2>/dev/null; ip link del " + tap_ + " 2>/dev/null; ip link del " + bridge_ +
               " 2>/dev/null");
}

std::string PxeBootNetwork::AddressServerLog() const { return dir_.Read("dnsmasq.log"); }

// If the firmware arguments are empty, started_ stays false. The shell's trailing & makes
// RunCommand return at once, so started_ reports only that the shell ran, not that QEMU booted. $!
// records the pid of timeout, while QEMU writes its own pid to qemu.pid.
PxeVirtualMachine::PxeVirtualMachine(const TempDir& dir, const std::string& tap, Firmware firmware,
                                     int timeoutSeconds)
    : dir_(dir), mac_(MacOfThisProcess()) {
    const std::string firmwareArguments = FirmwareArguments(dir, firmware);
    if (firmwareArguments.empty()) return;
    const char* qemu = firmware == Firmware::kUefi32 ? kQemu32 : kQemu;
    started_ = RunCommand("timeout " + std::to_string(timeoutSeconds) + " " + qemu + " -accel tcg -m 256 -display none -serial file:" + dir.File("serial.log") +
                          " -monitor none -no-reboot -pidfile " + dir.File("qemu.pid") +
                          " -netdev tap,id=n0,ifname=" + tap + ",script=no,downscript=no " + firmwareArguments + mac_ +
                          " >" + dir.File("qemu.out") + " 2>&1 & echo $! > " +
                          dir.File("timeout.pid")) == 0;
}

// QEMU is killed directly, and its timeout parent then gets SIGTERM. Once started_ is cleared,
// further calls (such as the destructor's) do nothing.
void PxeVirtualMachine::Stop() {
    if (!started_) return;
    KillFromPidFile(dir_.File("qemu.pid"), SIGKILL);
    KillFromPidFile(dir_.File("timeout.pid"), SIGTERM);
    started_ = false;
}

std::string PxeVirtualMachine::Serial() const { return dir_.Read("serial.log"); }

// A sequence such as ESC [2;5H is removed whole, leaving only the printed characters.
std::string PxeVirtualMachine::SerialText() const {
    // The UEFI console positions the cursor before each character.
    static const std::regex kControlSequence("\x1b\\[[0-9;?=]*[A-Za-z]");
    return std::regex_replace(Serial(), kControlSequence, "");
}

std::string PxeVirtualMachine::Output() const { return dir_.Read("qemu.out"); }

}  // namespace quilo::test
