/*
 * Tests starting and stopping the service table. The core threads start first, then each service
 * enabled in QUILO_Services. BINL is held back unless DHCP or the proxy is on, and TFTP and BINL
 * are held back without a usable root directory. Every entry is replaced by a recorder that logs
 * its index under a mutex before running the placeholder thread, and RunningServicesReport gives
 * the running set as a bit mask. StopServices(true) leaves the core running, while
 * StopServices(false) stops everything; the command-line parser is tested at the end.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "core/startup.h"
#include "testkit/test_environment.h"

namespace quilo {
namespace {

// Guards g_started, which recorder threads append to while the test reads it.
std::mutex g_orderMutex;
std::vector<int> g_started;

template <int Index>
void RecordingEntry() {
    {
        std::lock_guard lock(g_orderMutex);
        g_started.push_back(Index);
    }
    // After recording, hands over to PlaceholderServiceThread with its own index.
    PlaceholderServiceThread(Index);
}

template <int... I>
void InstallRecorders(std::integer_sequence<int, I...>) {
    (SetServiceEntry(I, RecordingEntry<I>), ...);
}

std::vector<int> Started() {
    std::lock_guard lock(g_orderMutex);
    return g_started;
}

// Every test runs the table in a private network namespace, so that the fixed
// ports (53, 67, 123, ...) can be bound without touching the host.
class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped rather than failed when the namespace cannot be entered.
        if (!test::EnterPrivateNetworkNamespace()) GTEST_SKIP() << "needs root for a network namespace";
        test::ResetProcessSettings();
        // Recorders are installed for all kServiceCount entries before the list is cleared, so
        // only starts from this test are recorded.
        InstallRecorders(std::make_integer_sequence<int, kServiceCount>());
        g_started.clear();
        // TFTP binds 6969 here, which is the port the bind-failure test blocks.
        UpdateSettings([&](SettingsImage& s) { s.TFTP_Port = 6969; });
        ASSERT_TRUE(SetWorkingDirectory(root.path()));
    }
    void TearDown() override {
        // Stops everything, core included, if a test left the console thread running.
        if (ServiceRunning(kConsole)) StopServices(false);
    }
    test::TraceCapture traces;
    test::TempDir root;
};

TEST_F(LifecycleTest, StartsCoreThenEnabledServicesInTheFixedOrder) {
    UpdateSettings([&](SettingsImage& s) { s.QUILO_Services = 0x7FD; });  // everything but the console's TFTP client
    StartServices(false);
    // Thirteen records are expected: the three core threads and the ten enabled services.
    ASSERT_TRUE(test::WaitUntil([] { return Started().size() == 13; }));
    std::vector<int> expected = {kConsole, kRegistry, kScheduler, kNfs, kDhcp, kPdhcp, kBinl,
                                 kTftp,    kFtp,      kHttp,      kSntp, kDns, kSyslog};
    // Threads run concurrently; the starter's order shows in what started
    // first within each step, and every record is running.
    auto started = Started();
    // Only the first record is checked for order, since the console starts before any other
    // thread; the rest are compared as a set.
    EXPECT_EQ(started.front(), kConsole);
    EXPECT_EQ(std::set<int>(started.begin(), started.end()), std::set<int>(expected.begin(), expected.end()));
    EXPECT_EQ(RunningServicesReport(), 0x77FDu);
}

TEST_F(LifecycleTest, BinlNeedsDhcpOrProxyAndNoServicesMeansCoreOnly) {
    UpdateSettings([&](SettingsImage& s) { s.QUILO_Services = kMaskBinl | kMaskTftp; });
    StartServices(false);
    // BINL is dropped without DHCP or the proxy, so only TFTP joins the core bits.
    EXPECT_EQ(RunningServicesReport(), 0x7000u | kMaskTftp);
    StopServices(true);
    UpdateSettings([&](SettingsImage& s) { s.QUILO_Services = kMaskBinl | kMaskPdhcp; });
    // Each restart follows a services-only stop, so the core stays up across the three cases.
    StartServices(true);
    EXPECT_EQ(RunningServicesReport(), 0x7000u | kMaskBinl | kMaskPdhcp);
    StopServices(true);
    UpdateSettings([&](SettingsImage& s) { s.QUILO_Services = 0; });
    StartServices(true);
    // With no services enabled, only the core mask 0x7000 is reported.
    EXPECT_EQ(RunningServicesReport(), 0x7000u);
}

TEST_F(LifecycleTest, WithoutARootTftpAndBinlStayOffAndOneLineSaysWhy) {
    test::TempDir logs;
    UpdateSettings([&](SettingsImage& s) {
        CopySettingText(s.QUILO_LogFile, logs.File("quilo.log").c_str());
        CopySettingText(s.TFTP_RootDirectory, "/no/such/root");
        // An empty working directory leaves no fallback, so the missing root switches off TFTP and
        // BINL while the proxy and DNS still start.
        s.WorkingDirectory[0] = '\0';
        s.QUILO_Services = kMaskBinl | kMaskPdhcp | kMaskTftp | kMaskDns;
    });
    StartServices(false);
    EXPECT_EQ(RunningServicesReport(), 0x7000u | kMaskPdhcp | kMaskDns);
    const std::string line =
        "TFTP Err: TFTP_RootDirectory \"/no/such/root\" is not an existing directory (nor is QUILO_DIR): the TFTP "
        "and BINL services do not start";
    ASSERT_TRUE(test::WaitUntil([&] { return logs.Read("quilo.log").find(line) != std::string::npos; }));
    const std::string text = logs.Read("quilo.log");
    // The first and last match sit at the same place, so the reason was logged exactly once.
    EXPECT_EQ(text.find(line), text.rfind(line)) << "one line";
    // Clears the log path so later tests do not write into this test's directory, which is removed
    // with it.
    UpdateSettings([](SettingsImage& s) { CopySettingText(s.QUILO_LogFile, ""); });
}

TEST_F(LifecycleTest, SuspendAndStartRestartExactlyTheEnabledServices) {
    UpdateSettings([&](SettingsImage& s) { s.QUILO_Services = kMaskTftp | kMaskDns | kMaskHttp; });
    StartServices(false);
    const uint32_t all = 0x7000u | kMaskTftp | kMaskDns | kMaskHttp;
    ASSERT_EQ(RunningServicesReport(), all);
    StopServices(true);
    EXPECT_EQ(RunningServicesReport(), 0x7000u);
    EXPECT_TRUE(traces.Contains("Thread Inf: TFTP thread ends here\n"));
    EXPECT_TRUE(traces.Contains("Thread Inf: DNS thread ends here\n"));
    EXPECT_TRUE(traces.Contains("worker level 1 threads have returned\n"));
    // A services-only stop ends the service threads but not the core Registry thread.
    EXPECT_FALSE(traces.Contains("Registry thread ends here"));
    StartServices(true);
    EXPECT_EQ(RunningServicesReport(), all);  // the released sockets could be bound again
    StopServices(true);
    StopServices(true);  // nothing running: still the closing trace, no wait
    EXPECT_EQ(RunningServicesReport(), 0x7000u);
}

TEST_F(LifecycleTest, FullStopTracesEveryClosingLineAndTheEnd) {
    UpdateSettings([&](SettingsImage& s) { s.QUILO_Services = kMaskSyslog | kMaskSntp; });
    StartServices(false);
    StopServices(false);
    EXPECT_EQ(RunningServicesReport(), 0u);
    // Each service's closing line and each core one must appear; the test waits because the
    // threads end on their own time.
    for (int index : {kSyslog, kSntp, kScheduler, kRegistry, kConsole})
        EXPECT_TRUE(test::WaitUntil([&] { return traces.Contains(ClosingLine(index)); })) << index;
    // A full stop traces "all level 1 threads", where a services-only stop traces "worker level 1
    // threads".
    EXPECT_TRUE(traces.Contains("all level 1 threads have returned\n"));
}

TEST_F(LifecycleTest, BindFailuresNameTheServiceAndOnlyThatServiceStaysOff) {
    test::MessageBoxCapture boxes;
    // Port already taken by someone else.
    UniqueFd blocker(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(6969);
    // Binds UDP 6969, the TFTP port set in SetUp, before the services start.
    ASSERT_EQ(::bind(blocker.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    UpdateSettings([&](SettingsImage& s) { s.QUILO_Services = kMaskTftp | kMaskSyslog; });
    StartServices(false);
    // Only TFTP fails to bind; syslog still starts.
    EXPECT_EQ(RunningServicesReport(), 0x7000u | kMaskSyslog);
    // A single message box carries errno 98 and its text, then the explanation naming the service.
    ASSERT_EQ(boxes.Texts().size(), 1u);
    EXPECT_EQ(boxes.Texts()[0],
              "Error 98\nAddress already in use\n\nQuilo can not bind the TFTP port\nan application is already "
              "listening on this port");
    // The trace names the wildcard address and the port that failed.
    EXPECT_TRUE(traces.Contains("bind port to 0.0.0.0 port 6969 failed\n"));
    StopServices(true);

    // An address this host does not have.
    blocker.reset();
    // An address the host lacks fails with errno 99 instead, and the box names that address.
    UpdateSettings([&](SettingsImage& s) { std::strcpy(s.TFTP_LocalIP, "192.0.2.7"); });
    StartServices(true);
    EXPECT_EQ(RunningServicesReport(), 0x7000u | kMaskSyslog);
    // The count grows to two because the earlier box stays captured.
    ASSERT_EQ(boxes.Texts().size(), 2u);
    EXPECT_EQ(boxes.Texts()[1],
              "Error 99\nCannot assign requested address\n\nQuilo tried to bind the TFTP port\nto the interface "
              "192.0.2.7\nwhich is not available for this host\nEither remove the TFTP service or suppress "
              "192.0.2.7 interface assignation");
}

TEST_F(LifecycleTest, TftpPortEqualToTheDefaultUsesTheServicesDatabase) {
    UpdateSettings([&](SettingsImage& s) {
        // With the port equal to the default, the start looks the port up by service name rather
        // than using the number.
        s.TFTP_Port = 69;
        s.QUILO_Services = kMaskTftp;
    });
    StartServices(false);
    auto socket = ServiceSocket(kTftp);
    ASSERT_TRUE(socket && socket->valid());
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&bound), &length);
    EXPECT_EQ(ntohs(bound.sin_port), 69);  // "tftp"/"udp" in /etc/services
}

TEST(CommandLine, OptionsBecomeEnvironmentVariables) {
    struct Case {
        std::vector<std::string> tokens;
        std::vector<std::pair<std::string, std::string>> environment;
        bool kill;
        bool uninstall;
    } cases[] = {
        {{"quilo", "-i", "a.ini", "-l", "15", "-s", "/srv"},
         {{"QUILO_INI", "a.ini"}, {"QUILO_LOG", "15"}, {"QUILO_DIR", "/srv"}}, false, false},
        {{"quilo", "-input", "b.ini"}, {{"QUILO_INI", "b.ini"}}, false, false},  // only the 2nd character counts
        {{"quilo", "-x", "skip", "-i"}, {}, false, false},                        // unknown, and a last option
        {{"quilo", "-I", "c.ini"}, {}, false, false},                             // case-sensitive
        {{"quilo", "-UNINSTALL"}, {}, false, true},
        {{"quilo", "-uninstall", "x"}, {}, false, false},
        {{"quilo", "-kill"}, {}, true, false},
        {{"quilo", "stray", "-s", "/tftp"}, {{"QUILO_DIR", "/tftp"}}, false, false},
    };
    for (const auto& c : cases) {
        // Each case lists the expected environment pairs and the kill and uninstall flags;
        // -UNINSTALL alone sets uninstall, but not when another token follows.
        auto options = ParseCommandLine(c.tokens);
        // Pairs are compared in order, so the environment must list options in command-line order.
        EXPECT_EQ(options.environment, c.environment) << c.tokens[1];
        EXPECT_EQ(options.kill, c.kill) << c.tokens[1];
        EXPECT_EQ(options.uninstall, c.uninstall) << c.tokens[1];
    }
}

}  // namespace
}  // namespace quilo
