// The BINL service in this process beside DHCP, proxyDHCP and TFTP, on an
// empty TFTP root: it writes the boot-manager tree, DHCP then hands scripted
// PXE clients the BINL-written boot programs and real TFTP clients fetch them.
// The clients live in a named namespace joined to this process's private one
// by a veth pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "binl/binl_thread.h"
#include "core/local_addresses.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/config/boot_files.h"
#include "dhcp/server/dhcp_server_state.h"
#include "dhcp/config/dhcp_settings.h"
#include "dhcp/server/dhcp_thread.h"
#include "dhcp/server/proxy_handler.h"
#include "dhcp/server/proxy_thread.h"
#include "binl_services.h"
#include "testkit/client_namespace.h"
#include "testkit/dhcp_testkit.h"
#include "testkit/test_environment.h"
#include "tftp/transfer_scheduler.h"

namespace quilo {
namespace {

using test::RunCommand;
using test::TempDir;

// This is a locally administered MAC used in every scripted exchange, so the server sees one
// client across discover and request.
const char* const kClientMac = "02:00:00:00:00:15";

class BinlService : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped rather than failed when the host lacks the PXE client tools; the
        // returned text names the missing ones.
        if (std::string missing = test::MissingPxeClientTools(); !missing.empty()) GTEST_SKIP() << missing;
        ASSERT_TRUE(test::EnterPrivateNetworkNamespace());
        clients_ = std::make_unique<test::ClientNamespace>("bl", "192.168.21");
        ASSERT_TRUE(clients_->ok());
        client_ = test::PxeClientCommand();

        // TEMP is saved before StartBinlServices overwrites it, so TearDown can restore it or
        // unset it.
        if (const char* temp = std::getenv("TEMP")) savedTemp_ = temp;
        ASSERT_TRUE(test::StartBinlServices(dir_, root_.path(), temp_.path())) << Log();
    }
    void TearDown() override {
        // The services are stopped only once SetUp has created the client namespace. A null
        // clients_ means SetUp skipped or failed before that point.
        if (clients_) StopAndWait();
        clients_.reset();
        if (savedTemp_) ::setenv("TEMP", savedTemp_->c_str(), 1);
        else ::unsetenv("TEMP");
        // Puts back the start delay of 3000 that StartBinlServices shortened to 300, so later
        // tests start from the default.
        binl::SetBinlStartDelay(3000);
    }

    // Stops the services and waits for their threads: a thread that outlived
    // the stop's wait would still be freeing its tables when the test
    // program ends.
    static void StopAndWait() {
        StopServices(true);
        // Threads are awaited in the reverse of their start order, BINL first, for up to 20000 ms
        // each.
        for (int index : {kBinl, kTftp, kPdhcp, kDhcp}) WaitForServiceThread(index, 20000);
    }
    static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
    std::string Log() const { return dir_.Read("log"); }
    // Runs the PXE client tool inside the client namespace with its output redirected to a file in
    // dir_, then returns that output. A non-zero exit is recorded as a failure, but the text is
    // still returned for the caller's checks.
    std::string Client(const std::string& arguments) {
        const std::string out = dir_.File("client.out");
        const int status = clients_->In(client_ + " " + arguments + " > " + out + " 2>&1");
        std::string text = dir_.Read("client.out");
        EXPECT_EQ(status, 0) << text;
        return text;
    }

    std::unique_ptr<test::ClientNamespace> clients_;
    std::string client_;
    std::optional<std::string> savedTemp_;
    // dir_ holds the settings and the log, root_ is the TFTP root BINL fills, and temp_ is BINL's
    // temporary directory as well as the download target for the TFTP clients.
    TempDir dir_, root_, temp_;
};

TEST_F(BinlService, PxeClientsGetAndFetchTheBinlWrittenPrograms) {
    // The first preparation cycle has already written the asset stamp into the TFTP root before
    // any client runs.
    EXPECT_EQ(root_.Read("astamp.dat"), std::string(4, '\0'));
    const struct {
        int arch;
        const char* file;
        const char* relative;
    } cases[] = {
        {0, "\\\\BM\\\\PXEQUILO\\\\BIOS\\\\pxequilo.0", "BM/PXEQUILO/BIOS/pxequilo.0"},
        {6, "\\\\BM\\\\PXEQUILO\\\\EFI32\\\\pxequilo.efi", "BM/PXEQUILO/EFI32/pxequilo.efi"},
        {7, "\\\\BM\\\\PXEQUILO\\\\EFI64\\\\pxequilo.efi", "BM/PXEQUILO/EFI64/pxequilo.efi"},
        {9, "\\\\BM\\\\PXEQUILO\\\\EFI64\\\\pxequilo.efi", "BM/PXEQUILO/EFI64/pxequilo.efi"},
    };
    // Architecture 0 gets the BIOS program, 6 gets EFI32, and both 7 and 9 get the same EFI64
    // program. The expected names hold each backslash twice, as the client's quoted output shows
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arch);
        const std::string arch = "--arch " + std::to_string(c.arch);
        const std::string offer = Client("discover " + clients_->clientInterface() + " " + kClientMac + " " + arch);
        EXPECT_TRUE(Has(offer, "\"siaddr\": \"192.168.21.1\"")) << offer << Log();
        // Asks for address .40 from server .1 under the same MAC and architecture as the discover.
        const std::string ack = Client("request " + clients_->clientInterface() + " " + kClientMac +
                                       " 192.168.21.40 192.168.21.1 " + arch);
        EXPECT_TRUE(Has(ack, std::string("\"file\": \"") + c.file + "\"")) << ack << Log();
    }
    // No boot file DHCP handed out may be missing from the tree BINL wrote.
    EXPECT_FALSE(Has(Log(), "needs a missing NBP")) << Log();

    // Real TFTP clients fetch them by the names DHCP gave out.
    const std::string fetched = temp_.File("fetched");
    // Inside the shell's double quotes each doubled backslash becomes one, so the TFTP server
    // receives the backslash form DHCP gave out. The curl fetches below use the slash form
    // instead.
    ASSERT_EQ(clients_->In("tftp 192.168.21.1 -m binary -c get \"\\\\BM\\\\PXEQUILO\\\\BIOS\\\\pxequilo.0\" " + fetched), 0)
        << Log();
    // The downloaded bytes must match the file in the TFTP root exactly.
    EXPECT_TRUE(temp_.Read("fetched") == root_.Read("BM/PXEQUILO/BIOS/pxequilo.0"));
    ASSERT_EQ(clients_->In("curl -s -o " + fetched + " tftp://192.168.21.1/BM/PXEQUILO/EFI64/pxequilo.efi"), 0);
    EXPECT_TRUE(temp_.Read("fetched") == root_.Read("BM/PXEQUILO/EFI64/pxequilo.efi"));
    ASSERT_EQ(clients_->In("curl -s -o " + fetched + " tftp://192.168.21.1/BM/PXEQUILO/EFI32/pxequilo.cfg/default"),
              0);
    // The menu configuration is a generated text file, and it must be served byte for byte.
    EXPECT_EQ(temp_.Read("fetched"), "SERIAL 0 115200\r\nUI vesamenu.c32\r\nINCLUDE pxequilo.cfg/menu.def\r\n");
}

TEST_F(BinlService, RequestsWaitWhileACycleRuns) {
    const std::string discover = "discover " + clients_->clientInterface() + " " + kClientMac + " --arch 0";
    const std::string request =
        "request " + clients_->clientInterface() + " " + kClientMac + " 192.168.21.40 192.168.21.1 --arch 0";
    // Raising the shared counter makes both ports behave as if a preparation cycle were running.
    // Neither answers, so the client prints "none" until the counter drops back.
    ++BinlCyclesRunning();
    EXPECT_EQ(Client(discover), "none\n");
    EXPECT_EQ(Client(request), "none\n") << "port 4011 waits like port 67";
    --BinlCyclesRunning();
    // Once the counter is back at zero, the same request is answered with the BIOS program.
    EXPECT_TRUE(Has(Client(request), "pxequilo.0")) << Log();
}

TEST_F(BinlService, StopReleasesAndEndsTheThread) {
    test::TraceCapture trace;
    StopAndWait();
    // Stopping must end the BINL thread and leave no cycle counted as running.
    EXPECT_TRUE(trace.Contains("Thread Inf: BINL thread ends here"));
    EXPECT_EQ(BinlCyclesRunning().load(), 0);
}

}  // namespace
}  // namespace quilo
