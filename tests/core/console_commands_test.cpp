// Commands 200 to 217 as a console sends them, and what the service does.
#include <arpa/inet.h>

#include <cstring>
#include <filesystem>

#include "console_link_fixture.h"
#include "core/console_hooks.h"
#include "core/console_messages.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/settings_store.h"

namespace quilo::test {
namespace {

// Appends the terminating zero that text payloads carry, so the service receives a C string.
std::vector<uint8_t> Text(const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// strnlen stops at the first zero or at the end of the payload, so a reply without a terminator is
// never read past.
std::string ReplyText(const ConsoleFrame& frame) {
    return std::string(reinterpret_cast<const char*>(frame.payload.data()),
                       strnlen(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size()));
}

// Picks the image the service should hold after a store: the sent one when the case expects it to
// be taken, otherwise the settings from before.
const SettingsImage* taken(bool yes, const SettingsImage& image, const SettingsImage& before) {
    return yes ? &image : &before;
}

class ConsoleCommandsTest : public ConsoleLinkTest {
protected:
    // The base SetUp skips when no private network namespace can be entered, so nothing is started
    // then; otherwise every test here begins with a peer that has passed the handshake.
    void SetUp() override {
        ConsoleLinkTest::SetUp();
        if (IsSkipped()) return;
        StartLink();
        ConnectVerified(peer);
    }

    // A missing reply gives "<no reply>", which then fails the comparison with a readable value
    // instead of crashing.
    std::string AskWorkingDirectory() {
        EXPECT_TRUE(peer.SendFrame(kCmdAskWorkingDirectory));
        auto reply = peer.AwaitFrame(kMsgWorkingDirectory);
        return reply ? ReplyText(*reply) : "<no reply>";
    }

    // Besides reading the mask, this serves as a barrier: its reply arrives only after the
    // commands sent before it have run. The mask stays 0 when no reply comes or the payload is not
    // exactly 4 bytes.
    uint32_t AskRunning() {
        EXPECT_TRUE(peer.SendFrame(kCmdAskRunningServices));
        auto reply = peer.AwaitFrame(kMsgRunningServices);
        uint32_t mask = 0;
        if (reply && reply->payload.size() == 4) std::memcpy(&mask, reply->payload.data(), 4);
        return mask;
    }

    ConsolePeer peer;
};

TEST_F(ConsoleCommandsTest, WorkingDirectoryChangesOnlyToAnExistingDirectory) {
    root.Write("sub/file", "x");
    const std::string start = WorkingDirectory();
    EXPECT_EQ(AskWorkingDirectory(), start);

    // Refused paths: one that does not exist, a regular file, a 300-character name and the empty
    // string; after each, the directory must still be the starting one.
    for (const std::string& bad : {root.File("missing"), root.File("sub/file"), std::string(300, 'a'), std::string()}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(peer.SendFrame(kCmdChangeWorkingDirectory, Text(bad)));
        EXPECT_EQ(AskWorkingDirectory(), start);
    }
    // A path without its terminating zero is taken as it is.
    const std::string sub = root.File("sub");
    ASSERT_TRUE(peer.SendFrame(kCmdChangeWorkingDirectory, std::vector<uint8_t>(sub.begin(), sub.end())));
    // The expected path is canonicalized, because the reply is compared with the fully resolved
    // directory.
    EXPECT_EQ(AskWorkingDirectory(), std::filesystem::canonical(sub).string());
}

TEST_F(ConsoleCommandsTest, StoreSettingsReplacesAndSavesThem) {
    TempDir ini;
    // Points saving at a file in a temporary directory, so the test can read back what the store
    // wrote.
    IniPath = ini.File("Quilo.ini");
    ASSERT_TRUE(StartService(kRegistry));
    root.Write("tftproot/x", "");
    const std::string workingBefore = WorkingDirectory();

    ASSERT_TRUE(peer.SendFrame(kCmdAskSettings));
    auto reply = peer.AwaitFrame(kMsgSettingsImage);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->payload.size(), kSettingsImageSize);
    // The image sent to the console must match the live settings byte for byte.
    EXPECT_EQ(std::memcmp(reply->payload.data(), CurrentSettings().get(), kSettingsImageSize), 0);

    SettingsImage image;
    std::memcpy(&image, reply->payload.data(), sizeof image);
    image.TFTP_Port = 7070;
    CopySettingText(image.HTTP_DefaultPage, "start.htm");
    // The field is filled to its last byte; the checks below expect 31 characters back, so the
    // service stores one fewer than the field holds and ends it with a zero.
    std::memset(image.FTP_Usr1Name, 'A', sizeof image.FTP_Usr1Name);  // no terminating zero
    CopySettingText(image.TFTP_RootDirectory, root.File("missing").c_str());
    CopySettingText(image.WorkingDirectory, "/elsewhere");
    // The listening port in the image is set to 1; the service must keep its own port.
    image.ConsolePort = 1;
    ASSERT_TRUE(peer.SendFrame(kCmdStoreSettings, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&image),
                                                                      reinterpret_cast<uint8_t*>(&image) + sizeof image)));
    // The store is applied on the service side after the send returns, so the test polls the ini
    // file until the new port shows up.
    ASSERT_TRUE(WaitUntil([&] { return ini.Read("Quilo.ini").find("TFTP_Port=7070") != std::string::npos; }));
    EXPECT_NE(ini.Read("Quilo.ini").find("HTTP_DefaultPage=start.htm"), std::string::npos);
    EXPECT_NE(ini.Read("Quilo.ini").find("FTP_Usr1Name=" + std::string(31, 'A') + "\n"), std::string::npos);
    EXPECT_EQ(CurrentSettings()->TFTP_Port, 7070);
    EXPECT_EQ(std::strlen(CurrentSettings()->FTP_Usr1Name), 31u);
    // A TFTP root that does not exist is refused (the old text stays) and
    // leaves the working directory alone, and the listening port is not the
    // console's to change.
    EXPECT_EQ(WorkingDirectory(), workingBefore);
    EXPECT_STRNE(CurrentSettings()->TFTP_RootDirectory, root.File("missing").c_str());
    EXPECT_EQ(CurrentSettings()->ConsolePort, port);

    // An image whose TFTP root exists moves the working directory there.
    CopySettingText(image.TFTP_RootDirectory, root.File("tftproot").c_str());
    ASSERT_TRUE(peer.SendFrame(kCmdStoreSettings, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&image),
                                                                      reinterpret_cast<uint8_t*>(&image) + sizeof image)));
    EXPECT_EQ(AskWorkingDirectory(), std::filesystem::canonical(root.File("tftproot")).string());

    // An image of the wrong size is ignored, not half-applied.
    ASSERT_TRUE(peer.SendFrame(kCmdStoreSettings, std::vector<uint8_t>(100, 0xFF)));
    // The reply to this ask also proves that the bad store was handled before any check below.
    EXPECT_EQ(AskRunning() & 0x1000u, 0x1000u);
    EXPECT_EQ(CurrentSettings()->TFTP_Port, 7070);
}

// The service itself refuses out-of-range values, whatever console sent
// the image: each refused key keeps its value, the others are taken.
TEST_F(ConsoleCommandsTest, OutOfRangeValuesInAnImageAreRefusedOneByOne) {
    // Each case changes one setting on a copy of the current image, so a refusal shows up as an
    // image identical to the one from before.
    struct Case {
        const char* what;
        void (*change)(SettingsImage&);
        bool taken;
    } cases[] = {
        {"TFTP_Port=0", [](SettingsImage& i) { i.TFTP_Port = 0; }, false},
        {"TFTP_Port=99999", [](SettingsImage& i) { i.TFTP_Port = 99999; }, false},
        {"TFTP_Port=6969", [](SettingsImage& i) { i.TFTP_Port = 6969; }, true},
        {"TFTP_Timeout=0", [](SettingsImage& i) { i.TFTP_Timeout = 0; }, false},
        {"TFTP_SecurityLevel=9", [](SettingsImage& i) { i.TFTP_SecurityLevel = 9; }, false},
        {"LogLevel=99", [](SettingsImage& i) { i.LogLevel = 99; }, false},
        {"HTTP_LocalIP=not-an-ip", [](SettingsImage& i) { CopySettingText(i.HTTP_LocalIP, "not-an-ip"); }, false},
        {"HTTP_LocalIP=10.1.2.3", [](SettingsImage& i) { CopySettingText(i.HTTP_LocalIP, "10.1.2.3"); }, true},
        {"FTP ports 6000:5000", [](SettingsImage& i) { i.FTP_LowestDataPort = 6000, i.FTP_HighestDataPort = 5000; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsImage before = *CurrentSettings();
        SettingsImage image = before;
        c.change(image);
        ASSERT_TRUE(peer.SendFrame(kCmdStoreSettings, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&image),
                                                                          reinterpret_cast<uint8_t*>(&image) + sizeof image)));
        // A store sends no reply, so the running-services ask is used to wait until it has run.
        AskRunning();  // the store has been executed
        // Comparing the whole image shows that a refused key leaves every other byte unchanged; in
        // the FTP port case neither port is taken, because the low port exceeds the high one.
        EXPECT_EQ(std::memcmp(CurrentSettings().get(), taken(c.taken, image, before), sizeof(SettingsImage)), 0);
    }
}

TEST_F(ConsoleCommandsTest, RepliesCarryWhatExists) {
    root.Write("b.txt", "");
    root.Write("a.txt", "");
    // An 80-character name tests the cut to the 64-byte slot of the listing.
    root.Write(std::string(80, 'n'), "");

    ASSERT_TRUE(peer.SendFrame(kCmdAskDhcpSettings));
    auto dhcp = peer.AwaitFrame(kMsgDhcpSettings);
    ASSERT_TRUE(dhcp);
    // The reply to the DHCP ask must be a zero-filled block of kDhcpSettingsBlockSize bytes.
    EXPECT_EQ(dhcp->payload, std::vector<uint8_t>(kDhcpSettingsBlockSize, 0));

    ASSERT_TRUE(peer.SendFrame(kCmdAskDirectoryContent));
    auto listing = peer.AwaitFrame(kMsgDirectoryContent);
    ASSERT_TRUE(listing);
    // The listing is a 4-byte count followed by one 64-byte slot per name: 4 + 3 × 64 = 196 bytes.
    ASSERT_EQ(listing->payload.size(), 4 + 3 * 64u);
    uint32_t count;
    std::memcpy(&count, listing->payload.data(), 4);
    EXPECT_EQ(count, 3u);
    // Each name is read from offset 4 + 64 × i and ends at the first zero inside its slot.
    auto name = [&](int i) { return std::string(reinterpret_cast<const char*>(listing->payload.data() + 4 + 64 * i)); };
    EXPECT_EQ(name(0), "a.txt");
    EXPECT_EQ(name(1), "b.txt");
    // The listing is sorted by name, and the 80-character name is cut to 63 characters plus its
    // terminator.
    EXPECT_EQ(name(2), std::string(63, 'n'));

    // Type 215 is not a command the service knows; it is logged, and the link keeps answering
    // afterwards.
    ASSERT_TRUE(peer.SendFrame(215));
    EXPECT_EQ(AskRunning(), 0x1000u);
    EXPECT_TRUE(traces.Contains("Service received unknown message 215\n"));
}

ConsoleCommandHooks g_hooks;
// The hooks below are lambdas without captures, so they record into these globals. The values are
// written on the service's side and read by the test thread, hence the atomics.
std::atomic<uint32_t> g_aborted{0}, g_deleted{0};
std::atomic<size_t> g_storedSize{0};

TEST_F(ConsoleCommandsTest, ForeignCommandsReachTheirServices) {
    g_hooks.abortTftpTransfer = [](uint32_t id) {
        g_aborted = id;
        return true;
    };
    g_hooks.deleteLease = [](uint32_t address) {
        g_deleted = address;
        return true;
    };
    g_hooks.storeDhcpSettings = [](const uint8_t*, size_t size) { g_storedSize = size; };
    g_hooks.dhcpSettingsBlock = [] { return std::vector<uint8_t>(kDhcpSettingsBlockSize, 0x5A); };
    SetConsoleCommandHooks(g_hooks);
    // The log level is set before the abort, whose log line the test then awaits.
    UpdateSettings([&](SettingsImage& s) { s.LogLevel = 1; });

    const uint32_t id = 42;
    // The transfer id travels as 4 raw bytes in host order.
    ASSERT_TRUE(peer.SendFrame(kCmdAbortTftpTransfer, {reinterpret_cast<const uint8_t*>(&id),
                                                       reinterpret_cast<const uint8_t*>(&id) + 4}));
    auto logged = peer.AwaitFrame(kMsgLogLine);
    ASSERT_TRUE(logged);
    EXPECT_NE(ReplyText(*logged).find("] transfer 42 must be killed"), std::string::npos);
    EXPECT_EQ(g_aborted, 42u);

    ASSERT_TRUE(peer.SendFrame(kCmdDeleteLease, {192, 168, 1, 20}));
    ASSERT_TRUE(peer.SendFrame(kCmdStoreDhcpSettings, std::vector<uint8_t>(kDhcpSettingsBlockSize, 1)));
    ASSERT_TRUE(peer.SendFrame(kCmdAskDhcpSettings));
    auto dhcp = peer.AwaitFrame(kMsgDhcpSettings);
    ASSERT_TRUE(dhcp);
    // The reply comes from the dhcpSettingsBlock hook (all 0x5A), not from the block just stored
    // (all 1), and it arrives only after the delete and the store before it have run.
    EXPECT_EQ(dhcp->payload, std::vector<uint8_t>(kDhcpSettingsBlockSize, 0x5A));
    EXPECT_EQ(g_deleted, htonl(0xC0A80114));
    EXPECT_EQ(g_storedSize, kDhcpSettingsBlockSize);

    // Short payloads are refused instead of read past.
    g_aborted = 0;
    // An abort needs a 4-byte id and a DHCP store needs a full block; 2 and 10 bytes must reach
    // neither hook.
    ASSERT_TRUE(peer.SendFrame(kCmdAbortTftpTransfer, {1, 2}));
    ASSERT_TRUE(peer.SendFrame(kCmdStoreDhcpSettings, std::vector<uint8_t>(10, 1)));
    g_storedSize = 0;
    // This ask is the barrier after which both hooks should still hold their reset values.
    EXPECT_EQ(AskRunning() & 0x1000u, 0x1000u);
    EXPECT_EQ(g_aborted, 0u);
    EXPECT_EQ(g_storedSize, 0u);
}

TEST_F(ConsoleCommandsTest, SuspendStartAndTerminate) {
    UpdateSettings([&](SettingsImage& s) { s.QUILO_Services = kMaskFtp | kMaskHttp; });
    {
        // Services are started and stopped with LifecycleMutex held, as the fixture's TearDown
        // also does.
        std::lock_guard lock(LifecycleMutex());
        // Starts FTP and HTTP as set in QUILO_Services just above.
        StartServices(true);
    }
    EXPECT_EQ(AskRunning(), 0x1000u | kMaskFtp | kMaskHttp);
    ASSERT_TRUE(peer.SendFrame(kCmdSuspendServices));
    // Suspending clears every service bit and leaves only 0x1000.
    EXPECT_EQ(AskRunning(), 0x1000u);
    ASSERT_TRUE(peer.SendFrame(kCmdStartServices));
    // Restarting announces kMsgEndOfInit before the mask shows FTP and HTTP again.
    EXPECT_TRUE(peer.AwaitFrame(kMsgEndOfInit));
    EXPECT_EQ(AskRunning(), 0x1000u | kMaskFtp | kMaskHttp);
}

TEST_F(ConsoleCommandsTest, TerminateEndsOneServiceThread) {
    UpdateSettings([&](SettingsImage& s) { s.QUILO_Services = kMaskTftp | kMaskFtp; });
    {
        std::lock_guard lock(LifecycleMutex());
        StartServices(true);
    }
    EXPECT_EQ(AskRunning(), 0x1000u | kMaskTftp | kMaskFtp);
    ASSERT_TRUE(peer.SendFrame(kCmdTerminateTftp));
    // Terminating TFTP clears only its bit; FTP keeps running.
    EXPECT_EQ(AskRunning(), 0x1000u | kMaskFtp);
    // The thread ends after the bit is cleared, so its trace line is waited for.
    EXPECT_TRUE(WaitUntil([&] { return traces.Contains("Thread Inf: TFTP thread ends here\n"); }));
}

TEST_F(ConsoleCommandsTest, StopEndsEverythingAndAsksTheProcessToEnd) {
    ASSERT_TRUE(StartService(kRegistry));
    // Stop ends the whole session: the service closes the socket and asks the process to end once,
    // through the handler the fixture counts.
    ASSERT_TRUE(peer.SendFrame(kCmdStopServices));
    EXPECT_TRUE(peer.ClosedByService());
    EXPECT_TRUE(WaitUntil([] { return g_consoleStopRequests.load() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return traces.Contains("Thread Inf: *** End of console thread\n"); }));
    EXPECT_FALSE(ServiceRunning(kConsole));
    EXPECT_FALSE(ServiceRunning(kRegistry));
}

}  // namespace
}  // namespace quilo::test
