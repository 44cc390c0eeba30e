// A network boot over HTTP, end to end: a BIOS QEMU machine (iPXE ROM) gets
// its address and lpxelinux.0 from the quilo program over DHCP and TFTP; the
// TFTP configuration hands over to a second one on Quilo's HTTP service, from
// which the menu, its libraries and cat.c32 come too, and cat.c32 prints a
// file fetched over HTTP on the serial line. Everything runs in this
// process's private network namespace; the time-outs only bound a hang.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "dhcp/pxe_boot_network.h"

namespace quilo::test {
namespace {

constexpr const char* kMarker = "Quilo marker fetched over HTTP";
constexpr int kMachineTimeoutSeconds = 300;
constexpr int kMarkerWaitMs = 240000;

std::string QuiloBinary() {
    const char* build = std::getenv("QUILO_TEST_BINARY_DIR");
    return std::string(build ? build : ".") + "/src/app/quilo";
}

constexpr const char* kModules[] = {"ldlinux.c32", "menu.c32", "libutil.c32", "libcom32.c32", "cat.c32"};
constexpr const char* kModuleDir = "/usr/lib/syslinux/modules/bios/";
constexpr const char* kLoader = "/usr/lib/PXELINUX/lpxelinux.0";

TEST(HttpBoot, BiosMachineLoadsItsMenuAndFilesOverHttp) {
    if (std::string missing = MissingPxeBootTools(Firmware::kBios); !missing.empty()) GTEST_SKIP() << missing;
    if (::access(QuiloBinary().c_str(), X_OK) != 0) GTEST_SKIP() << "needs " << QuiloBinary();
    if (::access(kLoader, R_OK) != 0) GTEST_SKIP() << "needs pxelinux and syslinux-common";
    ASSERT_TRUE(EnterPrivateNetworkNamespace());
    TempDir dir;
    // TFTP gives the loader, ldlinux.c32 and the first configuration; the
    // modules live only under the HTTP root, so they cannot come by TFTP.
    std::string command = "mkdir -p " + dir.File("tftp/pxelinux.cfg") + " " + dir.File("www/boot") + " " +
                          dir.File("run") + " && cp " + kLoader + " " + std::string(kModuleDir) + "ldlinux.c32 " +
                          dir.File("tftp/");
    for (const char* module : kModules) command += " && cp " + std::string(kModuleDir) + module + " " + dir.File("www/boot/");
    ASSERT_EQ(RunCommand(command), 0);
    const std::string server = PxeBootNetwork::kServerAddress;
    const std::string handOver =
        "DEFAULT http\nPROMPT 0\nLABEL http\n  CONFIG http://" + server + "/boot/x.cfg http://" + server + "/boot/\n";
    dir.Write("tftp/pxelinux.cfg/default", handOver);
    // Also under the first name the loader asks for (its MAC, which the
    // machine takes from this process's id), so that the boot does not wade
    // through a row of TFTP misses first.
    const unsigned pid = static_cast<unsigned>(::getpid());
    char byMac[40];
    std::snprintf(byMac, sizeof byMac, "tftp/pxelinux.cfg/01-52-54-00-%02x-%02x-%02x", (pid >> 16) & 0xff,
                  (pid >> 8) & 0xff, pid & 0xff);
    dir.Write(byMac, handOver);
    dir.Write("www/boot/x.cfg", "SERIAL 0 115200\nUI menu.c32\nPROMPT 0\nTIMEOUT 1\nMENU TITLE Quilo HTTP menu\n"
                                "DEFAULT marker\nLABEL marker\n  MENU LABEL Show the marker\n  COM32 cat.c32\n"
                                "  APPEND marker.txt\n");
    dir.Write("www/boot/marker.txt", std::string(kMarker) + "\n");
    dir.Write("Quilo.ini", "[QUILO]\nQUILO_Services=" + std::to_string(0x1 | 0x4 | 0x80) +
                               "\nQUILO_LogFile=" + dir.File("quilo.log") + "\n[TFTP]\nTFTP_RootDirectory=" +
                               dir.File("tftp") + "\n[HTTP]\nHTTP_RootDir=" + dir.File("www") +
                               "\n[DHCP]\nDHCP_IP_Pool=192.168.20.100\nDHCP_PoolSize=20\n"
                               "DHCP_IP_Mask=255.255.255.0\nDHCP_LeaseTime=60\nDHCP_BootFile=lpxelinux.0\n");
    PxeBootNetwork network(dir, false);
    ASSERT_TRUE(network.ok());

    const pid_t quilo = ::fork();
    if (quilo == 0) {
        std::freopen(dir.File("quilo.out").c_str(), "w", stderr);
        ::setenv("QUILO_RUNTIME_DIR", dir.File("run").c_str(), 1);
        ::execl(QuiloBinary().c_str(), "quilo", "-i", dir.File("Quilo.ini").c_str(), "-l", "20", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(quilo, 0);
    const bool serving = WaitUntil([&] { return dir.Read("quilo.log").find("HTTP Inf: Server started OK") != std::string::npos; },
                                   30000);
    std::optional<PxeVirtualMachine> machine;
    bool printed = false;
    if (serving) {
        machine.emplace(dir, network.tap(), Firmware::kBios, kMachineTimeoutSeconds);
        printed = machine->started() &&
                  WaitUntil([&] { return machine->SerialText().find(kMarker) != std::string::npos; }, kMarkerWaitMs);
        machine->Stop();
    }
    ::kill(quilo, SIGTERM);
    ::waitpid(quilo, nullptr, 0);
    const std::string log = dir.Read("quilo.log");
    ASSERT_TRUE(serving) << log << dir.Read("quilo.out");
    ASSERT_TRUE(printed) << "serial:\n" << machine->Serial() << "\nquilo log:\n" << log << "\nqemu:\n" << machine->Output();
    for (const char* resource : {"/boot/x.cfg", "/boot/menu.c32", "/boot/libutil.c32", "/boot/cat.c32", "/boot/marker.txt"}) {
        EXPECT_NE(log.find(std::string("HTTP Inf: 200 OK. Resource [") + resource + "] Client [192.168.20.1"),
                  std::string::npos)
            << resource << "\n" << log;
    }
}

}  // namespace
}  // namespace quilo::test
