// The console replaces the settings over and over while the TFTP and DHCP
// threads serve. Every answer must come from one settings image, never from a
// mix of two, and every transfer must still deliver its file. Built with
// QUILO_TSAN the same run also proves that no thread reads the settings while
// another writes them. Runs in a private network namespace (needs root), so
// the DHCP service binds its real port without touching the host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/console_commands.h"
#include "core/console_messages.h"
#include "core/local_addresses.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "core/settings_store.h"
#include "core/startup.h"
#include "dhcp/server/dhcp_thread.h"
#include "platform/event.h"
#include "platform/unique_fd.h"
#include "testkit/dhcp_testkit.h"
#include "testkit/test_environment.h"
#include "tftp/mini_client.h"
#include "tftp/transfer_scheduler.h"

namespace quilo {
namespace {

using test::AnswerOptions;
using test::DhcpPacketBuilder;
using test::FindAnswerOption;
using test::Ip;
using test::MiniClient;

constexpr int kReplacements = 120;
constexpr int kMaxRounds = 3000;  // per client, whatever the speed of the machine
const char* const kClientMac = "02:00:00:00:00:07";

// The fields the two images differ in, and what a client sees of each.
struct Variant {
    const char* tftpLocalIp;    // siaddr of a DHCP answer
    const char* syslogLocalIp;  // option 7 of a DHCP answer
    int32_t windowLimit;        // "windowsize" in a TFTP OACK
};
constexpr Variant kVariants[2] = {{"127.0.0.1", "10.1.1.1", 4}, {"10.22.222.22", "10.199.199.199", 8}};

std::string Dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

class SettingsRace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::EnterPrivateNetworkNamespace()) GTEST_SKIP() << "needs root for a network namespace";
        test::ResetProcessSettings();
        IniPath = dir_.File("Quilo.ini");
        dir_.Write("Quilo.ini", "[DHCP]\nDHCP_IP_Pool=127.0.0.100\nDHCP_PoolSize=20\nDHCP_IP_Mask=255.0.0.0\n"
                                "DHCP_LeaseTime=60\n");
        root_.Write("boot.bin", Content());
        tftpPort_ = test::FreeUdpPort();
        PublishSettings(Image(kVariants[0]));
        ASSERT_TRUE(SetWorkingDirectory(root_.path()));
        RefreshLocalAddresses();
        InstallCoreEntries();
        SetServiceEntry(kTftp, tftp::TftpListenerThread);
        SetServiceEntry(kDhcp, dhcpThread);
        ASSERT_TRUE(StartService(kRegistry));
        ASSERT_TRUE(StartService(kTftp));
        ASSERT_TRUE(StartService(kDhcp));
        started_ = true;
    }
    void TearDown() override {
        if (!started_) return;
        StopServices(true);
        for (int index : {kRegistry}) {
            SetServiceRunning(index, false);
            WakeService(index);
            WaitForServiceThread(index, 20000);
            ReleaseService(index);
        }
    }

    static std::string Content() {
        std::string content;
        for (int i = 0; content.size() < 20000; ++i) content += std::to_string(i) + ",";
        return content;
    }

    SettingsImage Image(const Variant& variant) const {
        SettingsImage image = DefaultSettings();
        image.QUILO_Services = static_cast<int32_t>(kMaskDhcp | kMaskTftp | kMaskSyslog);
        image.LogLevel = 2;
        CopySettingText(image.QUILO_LogFile, logDir_.File("quilo.log").c_str());
        CopySettingText(image.TFTP_RootDirectory, root_.path().c_str());
        CopySettingText(image.DHCP_LocalIP, "127.0.0.1");
        CopySettingText(image.TFTP_LocalIP, variant.tftpLocalIp);
        CopySettingText(image.SYS_LOGLocalIP, variant.syslogLocalIp);
        image.TFTP_LimitNegotiatedWindowsize = variant.windowLimit;
        image.TFTP_Port = tftpPort_;
        image.TFTP_MinInterFrameDelay = 0;
        image.TFTP_Timeout = 1;
        return image;
    }

    // The console's "store settings" command, as the console thread runs it.
    static void StoreThroughConsole(const SettingsImage& image) {
        ConsoleFrame frame;
        frame.type = kCmdStoreSettings;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&image);
        frame.payload.assign(bytes, bytes + sizeof image);
        ExecuteConsoleCommand(-1, frame);
    }

    test::TempDir dir_, root_, logDir_;
    int tftpPort_ = 0;
    bool started_ = false;
};

// A DHCP client on 127.0.0.1:68: with ciaddr set, the answer comes back there.
class DhcpProbe {
public:
    DhcpProbe() : sock_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(68);
        local.sin_addr.s_addr = Ip("127.0.0.1");
        ok_ = ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    bool ok() const { return ok_; }
    // One DISCOVER; the (siaddr, option 7) pair of its OFFER, if one came.
    std::optional<std::pair<uint32_t, uint32_t>> Ask(uint32_t xid) {
        const auto discover = DhcpPacketBuilder().Mac(kClientMac).Xid(xid).Ciaddr("127.0.0.1").Type(1).Build();
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(67);
        server.sin_addr.s_addr = Ip("127.0.0.1");
        ::sendto(sock_.get(), discover.data(), discover.size(), 0, reinterpret_cast<sockaddr*>(&server),
                 sizeof server);
        for (;;) {
            if (WaitForAny({Waitable::Readable(sock_.get())}, 3000) != 0) return std::nullopt;
            std::vector<uint8_t> answer(2048);
            const ssize_t n = ::recv(sock_.get(), answer.data(), answer.size(), 0);
            if (n < 240) continue;
            answer.resize(static_cast<size_t>(n));
            uint32_t answeredXid;
            std::memcpy(&answeredXid, &answer[4], sizeof answeredXid);
            if (ntohl(answeredXid) != xid) continue;  // a late answer to an earlier round
            const auto options = AnswerOptions(answer);
            const auto* logServer = FindAnswerOption(options, 7);
            uint32_t log = 0;
            if (logServer && logServer->payload.size() == 4) std::memcpy(&log, logServer->payload.data(), 4);
            return std::make_pair(test::AnswerAddressAt(answer, 20), log);
        }
    }

private:
    UniqueFd sock_;
    bool ok_ = false;
};

TEST_F(SettingsRace, AnswersComeFromOneImageWhileTheConsoleReplacesIt) {
    DhcpProbe dhcp;
    ASSERT_TRUE(dhcp.ok());
    SleepMs(1500);  // the DHCP thread's pause before its first receive

    std::atomic<bool> replacing{true};
    std::thread replacer([&] {
        for (int i = 0; i < kReplacements; ++i) {
            StoreThroughConsole(Image(kVariants[i % 2]));
            // The Registry thread writes each image to the file; keep its queue from filling up.
            test::WaitUntil([] { return SettingsQueueCount() < 100; }, 20000);
            SleepMs(2);
        }
        replacing = false;
    });

    std::set<std::pair<uint32_t, uint32_t>> allowedDhcp;
    for (const auto& v : kVariants) allowedDhcp.insert({Ip(v.tftpLocalIp), Ip(v.syslogLocalIp)});
    std::vector<std::string> dhcpFaults;
    int dhcpAnswers = 0;
    std::thread dhcpClient([&] {
        for (uint32_t round = 1; round <= kMaxRounds && (replacing || dhcpAnswers == 0); ++round) {
            auto answer = dhcp.Ask(0x5A000000u + round);
            if (!answer) continue;
            ++dhcpAnswers;
            if (!allowedDhcp.count(*answer))
                dhcpFaults.push_back("siaddr " + Dotted(answer->first) + " with option 7 " + Dotted(answer->second));
        }
    });

    const std::string content = Content();
    std::vector<std::string> tftpFaults;
    int transfers = 0;
    for (int round = 0; round < kMaxRounds && (replacing || transfers == 0); ++round) {
        MiniClient client(tftpPort_);
        auto got = client.Get("boot.bin", {{"blksize", "1024"}, {"windowsize", "16"}});
        ++transfers;
        if (!got || *got != content) {
            tftpFaults.push_back("transfer " + std::to_string(round) + " did not deliver the file");
            continue;
        }
        std::string window;
        for (const auto& [key, value] : client.lastOack())
            if (key == "windowsize") window = value;
        if (window != "4" && window != "8") tftpFaults.push_back("windowsize " + window);
    }

    replacer.join();
    dhcpClient.join();
    RecordProperty("dhcpAnswers", dhcpAnswers);
    RecordProperty("transfers", transfers);
    EXPECT_TRUE(tftpFaults.empty()) << tftpFaults.front();
    EXPECT_TRUE(dhcpFaults.empty()) << dhcpFaults.front();
    EXPECT_GT(dhcpAnswers, 0);
    EXPECT_GT(transfers, 0);
    // After the last replacement the live image is the last one stored, whole.
    const auto last = CurrentSettings();
    const Variant& expected = kVariants[(kReplacements - 1) % 2];
    EXPECT_STREQ(last->TFTP_LocalIP, expected.tftpLocalIp);
    EXPECT_STREQ(last->SYS_LOGLocalIP, expected.syslogLocalIp);
    EXPECT_EQ(last->TFTP_LimitNegotiatedWindowsize, expected.windowLimit);
}

}  // namespace
}  // namespace quilo
