// Real PXE boots, end to end: a QEMU machine (iPXE in the BIOS, the UEFI
// firmware's own PXE) gets its address and boot file from the quilo program
// and loads a syslinux menu over TFTP, whose text must come out on the
// machine's serial line. Everything runs in this process's private network
// namespace (plus dnsmasq's, for the proxy mode); the time-outs only bound a
// hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "pxe_boot_network.h"
#include "testkit/dhcp_testkit.h"

namespace quilo {
namespace {

using test::Firmware;
using test::PxeBootNetwork;
using test::PxeVirtualMachine;
using test::RunCommand;
using test::TempDir;

constexpr const char* kSayText = "Quilo test configuration read over TFTP";
constexpr const char* kMenuTitle = "Quilo test menu";
constexpr const char* kMenuLabel = "Boot from the local disk";
constexpr int kMachineTimeoutSeconds = 420;
constexpr int kMenuWaitMs = 360000;
constexpr const char* kBootFileAllSlots =
    "bios/pxelinux.0|7?efi64/syslinux.efi|9?efi64/syslinux.efi|7i?efi64/syslinux.efi|9i?efi64/syslinux.efi";

// The syslinux files a boot test copies into its TFTP root, one directory per
// firmware: the BIOS and UEFI modules share their names.
struct BootProgram {
    const char* source;
    const char* target;
};
constexpr BootProgram kBootPrograms[] = {
    {"/usr/lib/PXELINUX/pxelinux.0", "bios/pxelinux.0"},
    {"/usr/lib/PXELINUX/pxelinux.0", "pxelinux.0"},
    {"/usr/lib/syslinux/modules/bios/ldlinux.c32", "bios/ldlinux.c32"},
    {"/usr/lib/syslinux/modules/bios/menu.c32", "bios/menu.c32"},
    {"/usr/lib/syslinux/modules/bios/libutil.c32", "bios/libutil.c32"},
    {"/usr/lib/syslinux/modules/bios/libcom32.c32", "bios/libcom32.c32"},
    {"/usr/lib/SYSLINUX.EFI/efi64/syslinux.efi", "efi64/syslinux.efi"},
    {"/usr/lib/syslinux/modules/efi64/ldlinux.e64", "efi64/ldlinux.e64"},
    {"/usr/lib/syslinux/modules/efi64/menu.c32", "efi64/menu.c32"},
    {"/usr/lib/syslinux/modules/efi64/libutil.c32", "efi64/libutil.c32"},
    {"/usr/lib/syslinux/modules/efi64/libcom32.c32", "efi64/libcom32.c32"},
};

std::string QuiloBinary() {
    const char* build = std::getenv("QUILO_TEST_BINARY_DIR");
    return std::string(build ? build : ".") + "/src/app/quilo";
}

bool UdpPortTaken(int port) {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    return ::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
}

// The quilo program run as a user runs it, in this process's namespace.
class QuiloProcess {
public:
    QuiloProcess(const TempDir& dir, const std::string& ini) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        std::freopen(dir.File("quilo.out").c_str(), "w", stderr);
        ::setenv("QUILO_RUNTIME_DIR", dir.File("run").c_str(), 1);
        ::setenv("TEMP", dir.path().c_str(), 1);
        ::execl(QuiloBinary().c_str(), "quilo", "-i", ini.c_str(), "-l", "20", nullptr);
        ::_exit(127);
    }
    ~QuiloProcess() { Stop(); }
    QuiloProcess(const QuiloProcess&) = delete;
    QuiloProcess& operator=(const QuiloProcess&) = delete;

    bool started() const { return pid_ > 0; }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!test::WaitUntil([&] { return Reaped(); }, 20000)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = 0;
    }

private:
    bool Reaped() { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }
    pid_t pid_ = 0;
};

class PxeBoot : public ::testing::Test {
protected:
    // Boots one machine and waits for the menu text on its serial line.
    void Boot(Firmware firmware, bool proxy, const std::string& bootFile = kBootFileAllSlots) {
        if (std::string missing = test::MissingPxeBootTools(firmware); !missing.empty()) GTEST_SKIP() << missing;
        if (::access(QuiloBinary().c_str(), X_OK) != 0) GTEST_SKIP() << "needs " << QuiloBinary();
        for (const BootProgram& program : kBootPrograms) {
            if (::access(program.source, R_OK) != 0) GTEST_SKIP() << "needs pxelinux, syslinux-common, syslinux-efi";
        }
        if (proxy && ::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "needs dnsmasq";
        ASSERT_TRUE(test::EnterPrivateNetworkNamespace());
        ASSERT_TRUE(FillTftpRoot());
        network_.emplace(dir_, proxy);
        ASSERT_TRUE(network_->ok()) << network_->AddressServerLog();

        dir_.Write("Quilo.ini", Ini(proxy, bootFile));
        quilo_.emplace(dir_, dir_.File("Quilo.ini"));
        ASSERT_TRUE(quilo_->started());
        std::vector<int> ports = {67, 69};
        if (proxy) ports.push_back(4011);
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                for (int port : ports)
                    if (!UdpPortTaken(port)) return false;
                return true;
            },
            30000))
            << Log() << dir_.Read("quilo.out");

        machine_.emplace(dir_, network_->tap(), firmware, kMachineTimeoutSeconds);
        ASSERT_TRUE(machine_->started());
        // The menu is drawn last: its title and its one entry are on the line.
        const bool reached = test::WaitUntil(
            [&] {
                const std::string text = machine_->SerialText();
                return text.find(kMenuTitle) != std::string::npos && text.find(kMenuLabel) != std::string::npos;
            },
            kMenuWaitMs);
        machine_->Stop();
        quilo_->Stop();
        ASSERT_TRUE(reached) << "serial:\n"
                             << machine_->Serial() << "\nquilo log:\n"
                             << Log() << "\naddress server:\n"
                             << network_->AddressServerLog() << "\nqemu:\n"
                             << machine_->Output();
        // The BIOS loader reads the serial port's setting into its modules when
        // they start, so a SAY line, printed while the configuration is parsed,
        // reaches only the screen there; the UEFI console carries it.
        if (firmware != Firmware::kBios) {
            EXPECT_NE(machine_->SerialText().find(kSayText), std::string::npos);
        }
    }

    bool FillTftpRoot() {
        std::string command = "mkdir -p " + dir_.File("root/bios/pxelinux.cfg") + " " +
                              dir_.File("root/efi64/pxelinux.cfg");
        for (const BootProgram& program : kBootPrograms)
            command += std::string(" && cp ") + program.source + " " + dir_.File("root/") + program.target;
        if (RunCommand(command) != 0) return false;
        for (const char* firmware : {"bios", "efi64"}) WriteMenuConfiguration(firmware);
        return true;
    }

    // TIMEOUT 0 keeps the menu up until the machine is stopped.
    void WriteMenuConfiguration(const std::string& firmware) const {
        dir_.Write("root/" + firmware + "/pxelinux.cfg/default",
                   std::string("SERIAL 0 115200\nSAY ") + kSayText + "\nUI menu.c32\nPROMPT 0\nTIMEOUT 0\nMENU TITLE " +
                       kMenuTitle + "\nLABEL local\n  MENU LABEL " + kMenuLabel + "\n  LOCALBOOT 0\n");
    }

    std::string Ini(bool proxy, const std::string& bootFile) const {
        const uint32_t services = 0x1 | 0x4 | (proxy ? 0x100 : 0);  // TFTP, DHCP, proxyDHCP
        return "[QUILO]\nQUILO_Services=" + std::to_string(services) + "\nQUILO_LogFile=" + dir_.File("quilo.log") +
               "\n[TFTP]\nTFTP_RootDirectory=" + dir_.File("root") +
               "\n[DHCP]\nDHCP_IP_Pool=192.168.20.100\nDHCP_PoolSize=20\nDHCP_IP_Mask=255.255.255.0\n"
               "DHCP_LeaseTime=60\nDHCP_BootFile=" + bootFile + "\n";
    }

    std::string Log() const { return dir_.Read("quilo.log"); }

    // Boots a machine against the tree that the BINL service writes into an
    // empty TFTP root, with no file placed by the test, and waits until the
    // machine has fetched the boot program, the loader, the configuration
    // and the menu module completely.
    void BootFromBinlTree(Firmware firmware) {
        if (std::string missing = test::MissingPxeBootTools(firmware); !missing.empty()) GTEST_SKIP() << missing;
        if (::access(QuiloBinary().c_str(), X_OK) != 0) GTEST_SKIP() << "needs " << QuiloBinary();
        ASSERT_TRUE(test::EnterPrivateNetworkNamespace());
        ASSERT_EQ(RunCommand("mkdir -p " + dir_.File("root")), 0);
        network_.emplace(dir_, false);
        ASSERT_TRUE(network_->ok()) << network_->AddressServerLog();
        const uint32_t services = 0x1 | 0x4 | 0x200;  // TFTP, DHCP, BINL
        dir_.Write("Quilo.ini",
                   "[QUILO]\nQUILO_Services=" + std::to_string(services) + "\nQUILO_LogFile=" + dir_.File("quilo.log") +
                       "\n[TFTP]\nTFTP_RootDirectory=" + dir_.File("root") +
                       "\n[DHCP]\nDHCP_IP_Pool=192.168.20.100\nDHCP_PoolSize=20\nDHCP_IP_Mask=255.255.255.0\n"
                       "DHCP_LeaseTime=60\nDHCP_BINL_BM_Mode=1\nDHCP_BootFile=\\BM\\PXEQUILO\\BIOS\\pxequilo.0|"
                       "6?\\BM\\PXEQUILO\\EFI32\\pxequilo.efi|7?\\BM\\PXEQUILO\\EFI64\\pxequilo.efi|"
                       "9?\\BM\\PXEQUILO\\EFI64\\pxequilo.efi\n");
        quilo_.emplace(dir_, dir_.File("Quilo.ini"));
        ASSERT_TRUE(quilo_->started());
        ASSERT_TRUE(test::WaitUntil([&] { return Log().find("procedures \"End\"") != std::string::npos; }, 60000))
            << Log() << dir_.Read("quilo.out");

        const bool bios = firmware == Firmware::kBios;
        const bool ia32 = firmware == Firmware::kUefi32;
        const std::string classDir = bios ? "BM/PXEQUILO/BIOS/" : ia32 ? "BM/PXEQUILO/EFI32/" : "BM/PXEQUILO/EFI64/";
        const std::vector<std::string> files = {bios ? "pxequilo.0" : "pxequilo.efi",
                                                bios ? "ldlinux.c32" : ia32 ? "ldlinux.e32" : "ldlinux.e64",
                                                "pxequilo.cfg/default", "vesamenu.c32"};
        auto fetched = [&](const std::string& file) {
            // "<name>: sent blks=.. blkSz=.., Total <size> bytes": the whole file went out.
            const std::string size = std::to_string(dir_.Read("root/" + classDir + file).size());
            const std::string log = Log();
            for (size_t at = log.find(file + ">: sent"); at != std::string::npos; at = log.find(file + ">: sent", at + 1)) {
                const size_t end = log.find('\n', at);
                if (log.substr(at, end - at).find("Total " + size + " bytes") != std::string::npos) return true;
            }
            return false;
        };
        machine_.emplace(dir_, network_->tap(), firmware, kMachineTimeoutSeconds);
        ASSERT_TRUE(machine_->started());
        const bool reached = test::WaitUntil(
            [&] {
                for (const std::string& file : files)
                    if (!fetched(file)) return false;
                return true;
            },
            kMenuWaitMs);
        machine_->Stop();
        quilo_->Stop();
        ASSERT_TRUE(reached) << "serial:\n"
                             << machine_->Serial() << "\nquilo log:\n"
                             << Log() << "\nqemu:\n"
                             << machine_->Output();
    }

    TempDir dir_;
    std::optional<PxeBootNetwork> network_;
    std::optional<QuiloProcess> quilo_;
    std::optional<PxeVirtualMachine> machine_;
};

TEST_F(PxeBoot, BiosMachineBootsFromTheDhcpServer) {
    Boot(Firmware::kBios, false);
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string log = Log();
    EXPECT_NE(log.find("DHCP Inf: Address 192.168.20.100 is being ACKED"), std::string::npos) << log;
}

TEST_F(PxeBoot, BiosMachineBootsThroughTheProxy) {
    Boot(Firmware::kBios, true);
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string log = Log();
    EXPECT_NE(log.find("PDHCP Inf: Sending DHCPACK, TFTP [192.168.20.1]  bootfile [bios/pxelinux.0]"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("is being ACKED"), std::string::npos) << log;
}

TEST_F(PxeBoot, UefiMachineBootsFromTheDhcpServer) {
    Boot(Firmware::kUefi, false);
    if (HasFatalFailure() || IsSkipped()) return;
    // The firmware's PXE exchange, then the plain one of syslinux.efi: both
    // leased the same address.
    const std::string log = Log();
    const std::string ack = "DHCP Inf: Address 192.168.20.100 is being ACKED";
    const auto first = log.find(ack);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(ack, first + ack.size()), std::string::npos) << log;
}

// The iPXE EFI ROM asks as architecture 7 with the iPXE user class, slot
// "7i", which this list leaves undeclared: it must get the program of slot 7,
// never the BIOS default, which it would fetch, fail to run and start over.
TEST_F(PxeBoot, UefiIpxeMachineGetsTheUefiProgramOfItsArchitecture) {
    Boot(Firmware::kUefiIpxe, false, "pxelinux.0|7?efi64/syslinux.efi");
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string log = Log();
    EXPECT_NE(log.find("Arch \"EFI BC\", iPXE/gPXE"), std::string::npos) << log;
    EXPECT_NE(log.find("TFTP Inf: Read file <efi64/syslinux.efi>"), std::string::npos) << log;
    EXPECT_EQ(log.find("pxelinux.0>"), std::string::npos) << log;
}

TEST_F(PxeBoot, UefiMachineBootsThroughTheProxy) {
    Boot(Firmware::kUefi, true);
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string log = Log();
    EXPECT_NE(log.find("PDHCP Inf: Sending DHCPACK, TFTP [192.168.20.1]  bootfile [efi64/syslinux.efi]"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("is being ACKED"), std::string::npos) << log;
}

TEST_F(PxeBoot, BiosMachineLoadsTheBinlTree) {
    BootFromBinlTree(Firmware::kBios);
    if (HasFatalFailure() || IsSkipped()) return;
    EXPECT_EQ(Log().find("needs a missing NBP"), std::string::npos) << Log();
}

TEST_F(PxeBoot, UefiMachineLoadsTheBinlTree) { BootFromBinlTree(Firmware::kUefi); }

TEST_F(PxeBoot, Uefi32MachineLoadsTheBinlTree) { BootFromBinlTree(Firmware::kUefi32); }

}  // namespace
}  // namespace quilo
