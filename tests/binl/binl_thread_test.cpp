#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "binl/binl_thread.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/config/boot_files.h"
#include "dhcp/config/dhcp_settings.h"
#include "platform/event.h"
#include "testkit/dhcp_testkit.h"
#include "testkit/test_environment.h"

namespace quilo {
namespace {

using test::TempDir;
using test::TraceCapture;

// The BINL thread alone, on settings that the test writes; no socket is
// involved.
class BinlThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ResetProcessSettings();
        dir_.Write("Quilo.ini", "[DHCP]\nDHCP_BootFile=" + ComposeBootFileList(1) + "\n");
        IniPath = dir_.File("Quilo.ini");
        UpdateSettings([&](SettingsImage& s) { CopySettingText(s.QUILO_LogFile, dir_.File("log").c_str()); });
        ASSERT_TRUE(SetWorkingDirectory(root_.path()));
        SetServiceEntry(kBinl, binl::BinlThread);
    }
    void TearDown() override {
        Stop();
        binl::SetBinlStartDelay(3000);
        PublishDhcpSettings(nullptr);
    }
    void Stop() {
        SetServiceRunning(kBinl, false);
        WakeService(kBinl);
        EXPECT_TRUE(WaitForServiceThread(kBinl, 20000));
        ReleaseService(kBinl);
    }
    std::string Log() const { return dir_.Read("log"); }

    TempDir dir_, root_;
};

TEST_F(BinlThreadTest, AnAbortedCycleWaitsForTheStop) {
    UpdateSettings([](SettingsImage& s) { s.QUILO_Services = static_cast<int32_t>(kMaskDhcp | kMaskBinl); });  // TFTP off
    binl::SetBinlStartDelay(0);
    TraceCapture trace;
    ASSERT_TRUE(StartService(kBinl));
    ASSERT_TRUE(test::WaitUntil([&] { return Log().find("TFTP service is Off") != std::string::npos; }, 20000))
        << Log();
    EXPECT_FALSE(trace.Contains("BINL thread ends here")) << "an aborted service idles until it is stopped";
    Stop();
    EXPECT_TRUE(trace.Contains("Thread Inf: BINL thread ends here"));
    EXPECT_EQ(Log().find("\"Start\""), std::string::npos);
    EXPECT_EQ(root_.Read("BM/PXEQUILO/BIOS/pxequilo.cfg/F1").substr(0, 2), "\x19\x0C") << "the tree is made all the same";
}

TEST_F(BinlThreadTest, StopDuringTheStartDelayPreparesNothing) {
    UpdateSettings([](SettingsImage& s) { s.QUILO_Services = static_cast<int32_t>(kMaskTftp | kMaskDhcp | kMaskBinl); });
    binl::SetBinlStartDelay(60000);
    TraceCapture trace;
    ASSERT_TRUE(StartService(kBinl));
    // WaitForServiceThread holds the service table's lock while it waits, and
    // a starting thread takes that lock once to get its stop event: give it
    // the moment to get there, as a real stop always does.
    SleepMs(500);
    Stop();
    EXPECT_TRUE(trace.Contains("Thread Inf: BINL thread ends here"));
    EXPECT_EQ(Log().find("BINL"), std::string::npos) << Log();
}

}  // namespace
}  // namespace quilo
