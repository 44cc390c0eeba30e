// Driver queries end to end: the BINL service beside DHCP, proxyDHCP and TFTP
// in a private network namespace, over a fixture WIA_RIS head whose driver
// database the test builds (the head scan that builds it at start comes
// later). A scripted client in a second namespace sends NCQ datagrams to port
// 4011 and reads the NCR answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binl/binl_thread.h"
#include "binl/driver_database.h"
#include "core/local_addresses.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/config/boot_files.h"
#include "dhcp/server/dhcp_thread.h"
#include "dhcp/server/proxy_binl_seam.h"
#include "dhcp/server/proxy_thread.h"
#include "binl/driver_query.h"
#include "platform/event.h"
#include "platform/system_info.h"
#include "binl_services.h"
#include "ncr_bytes.h"
#include "ris_head_fixture.h"
#include "testkit/client_namespace.h"
#include "testkit/test_environment.h"
#include "tftp/transfer_scheduler.h"

namespace quilo {
namespace {

using test::TempDir;

// Encodes bytes as lower-case hex, two digits per byte, for the client's command line.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Decodes hex pairs until a pair that does not start with a hex digit. A trailing newline
// therefore ends the answer, and the client's none text decodes to nothing.
std::vector<uint8_t> FromHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

class DriverQueryService : public ::testing::Test {
protected:
    // Needs root to make network namespaces; the client namespace nq on 192.168.22 reaches the
    // server at 192.168.22.1. The database is built with this machine's NetBIOS name before the
    // services start, because that name also forms the path the client sends.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        ASSERT_TRUE(test::EnterPrivateNetworkNamespace());
        clients_ = std::make_unique<test::ClientNamespace>("nq", "192.168.22");
        ASSERT_TRUE(clients_->ok());
        // The client script is found under QUILO_SOURCE_DIR when that is set, and otherwise beside
        // this source file.
        const char* source = std::getenv("QUILO_SOURCE_DIR");
        const std::string here = source ? std::string(source) + "/tests/binl/ncq_client.py"
                                        : std::filesystem::path(__FILE__).parent_path().string() + "/ncq_client.py";
        client_ = "/usr/bin/python3 " + here;

        computer_ = NetBiosComputerName();
        ASSERT_FALSE(computer_.empty());
        test::WriteRisHead(root_.path(), "XP");
        ASSERT_EQ(binl::BuildRisDatabase(root_.path(), "WIA_RIS/XP", computer_), 0);

        // TEMP is remembered so TearDown can restore it, or unset it if it was not set.
        if (const char* temp = std::getenv("TEMP")) savedTemp_ = temp;
        ASSERT_TRUE(test::StartBinlServices(dir_, root_.path(), temp_.path())) << Log();
    }
    // Services are stopped whenever SetUp got as far as creating the client namespace.
    void TearDown() override {
        if (clients_) test::StopBinlServices();
        clients_.reset();
        if (savedTemp_) ::setenv("TEMP", savedTemp_->c_str(), 1);
        else ::unsetenv("TEMP");
    }

    static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
    std::string Log() const { return dir_.Read("log"); }
    // Runs the client inside the client namespace against the server address, captures stdout and
    // stderr in a file, and expects exit status 0.
    std::string Run(const std::string& arguments) {
        const std::string out = dir_.File("client.out");
        EXPECT_EQ(clients_->In(client_ + " 192.168.22.1 " + arguments + " > " + out + " 2>&1"), 0);
        return dir_.Read("client.out");
    }
    // Vendor and device go as four hex digits each. The compare count defaults to the path length,
    // and the path travels hex-encoded; the hex reply is decoded back to bytes.
    std::vector<uint8_t> Ask(uint16_t vendor, uint16_t device, const std::string& path, int count = -1) {
        char ids[32];
        std::snprintf(ids, sizeof ids, "%04x %04x ", vendor, device);
        const int n = count < 0 ? static_cast<int>(path.size()) : count;
        return FromHex(Run(ids + std::to_string(n) + " " + Hex(path)));
    }
    std::string ClientPath() const { return "\\\\" + computer_ + "\\WIA_RIS_SHARE\\WIA_RIS\\XP"; }

    std::unique_ptr<test::ClientNamespace> clients_;
    std::string client_, computer_;
    std::optional<std::string> savedTemp_;
    TempDir dir_, root_, temp_;
};

TEST_F(DriverQueryService, AnswersFromTheHeadsDatabaseAndPlacesTheDriver) {
    // Queries start only after the log shows the preparation run has ended.
    ASSERT_TRUE(Has(Log(), "BINL Inf: Preparation/Maintenance procedures \"End\"")) << Log();
    const struct {
        uint16_t vendor, device;
        const char *driver, *service, *content;
    } found[] = {
        {0x8086, 0x1229, "extra.sys", "extrasvc", "extra driver"},    // extra folder wins, copied from there
        {0x10EC, 0x8139, "rtl8139.sys", "rtl8139", "rtl8139 driver"}, // expanded from rtl8139.sy_
        {0x1111, 0x2222, "sp2drv.sys", "sp2drv", "sp2drv driver"},    // only in sp2.cab
        {0x1022, 0x2000, "pcnet.sys", "pcnet", "pcnet driver"},       // only in driver.cab
        {0x5555, 0x6666, "packsvc.sys", "packsvc", "packsvc driver"}, // already in I386
    };
    for (const auto& c : found) {
        SCOPED_TRACE(c.driver);
        const auto answer = Ask(c.vendor, c.device, ClientPath());
        // The positive NCR holds its total length at 4, 0 at 8, 2 at 12 and the hardware id at
        // offset 36. It is followed by the offsets of the driver and service names, a 62-byte
        // parameter block and 2 closing bytes.
        ASSERT_GE(answer.size(), 36u) << Log();
        EXPECT_EQ(std::memcmp(answer.data(), "\x82NCR", 4), 0);
        EXPECT_EQ(test::NcrU32(answer, 4), answer.size());
        EXPECT_EQ(test::NcrU32(answer, 8), 0u);
        EXPECT_EQ(test::NcrU32(answer, 12), 2u);
        EXPECT_EQ(test::NcrU32(answer, 16), 36u);
        char id[40];
        std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X", c.vendor, c.device);
        EXPECT_EQ(test::NcrUtf16At(answer, 36), id);
        EXPECT_EQ(test::NcrUtf16At(answer, test::NcrU32(answer, 20)), c.driver);
        EXPECT_EQ(test::NcrUtf16At(answer, test::NcrU32(answer, 24)), c.service);
        EXPECT_EQ(test::NcrU32(answer, 28), 62u);
        EXPECT_EQ(answer.size(), test::NcrU32(answer, 32) + 62 + 2);
        // Answering also places the driver in I386, and each file's content must match its source.
        EXPECT_EQ(root_.Read(std::string("WIA_RIS/XP/I386/") + c.driver), c.content);
        char line[200];
        std::snprintf(line, sizeof line, "BINL Inf: Net driver found, VEN=%04X DEV=%04X SvcBinary=%s SvcName=%s OriSrc=",
                      c.vendor, c.device, c.driver, c.service);
        // The worker logs after it has answered: give the line its moment.
        EXPECT_TRUE(test::WaitUntil([&] { return Has(Log(), line + ClientPath()); }, 5000)) << Log();
    }

    // The negative NCR is a constant 12-byte reply. It is sent both for an entry whose driver file
    // cannot be found and for ids with no entry.
    const std::vector<uint8_t> negative = {0x82, 'N', 'C', 'R', 4, 0, 0, 0, 0x0D, 0, 0, 0xC0};
    EXPECT_EQ(Ask(0x3333, 0x4444, ClientPath()), negative);
    EXPECT_TRUE(Has(Log(), "BINL Err: Finding Driver: gone.sys from WIA_RIS: " + root_.path() + "/WIA_RIS/XP"));
    EXPECT_EQ(Ask(0x9999, 0x9999, ClientPath()), negative);
    EXPECT_TRUE(Has(Log(), "BINL Err: Net driver not found, VEN=9999 DEV=9999 OriSrc=" + ClientPath()));
    // The compare is case-sensitive and counts characters.
    std::string lower = ClientPath();
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(Ask(0x8086, 0x1229, lower), negative);
    EXPECT_TRUE(Has(Log(), "BINL Err: Matching WIA_RIS data not found, VEN=8086 DEV=1229"));
    // With the count limited to the real path's length, the trailing text is ignored and the
    // answer matches the normal one in size.
    EXPECT_EQ(Ask(0x8086, 0x1229, ClientPath() + "\\extra\\tail", static_cast<int>(ClientPath().size())).size(),
              test::NcrU32(Ask(0x8086, 0x1229, ClientPath()), 4));
}

// Each malformed datagram is followed by a normal query that must still succeed, so no input may
// stop or wedge the service.
TEST_F(DriverQueryService, MalformedDatagramsLeaveTheServiceAnswering) {
    const std::string ncq = "814e4351";
    const struct {
        const char* name;
        std::string hex;
    } cases[] = {
        {"4 bytes", ncq},
        {"count 65535, no terminator", ncq + std::string(96, '0') + "ffff" + Hex("\\\\x")},
        {"1700 bytes", ncq + std::string(3392, 'a')},
        {"all 0xFF", std::string(3000, 'f')},
        {"an NCR echo", "824e435204000000" "0d0000c0"},
        {"a path with CR LF", ncq + std::string(96, '0') + "1000" + Hex("\\\\x\r\nBINL Inf: forged")},
    };
    // The 96 zero hex digits fill bytes 4 to 51, which puts the count at bytes 52 and 53. The 3392
    // hex digits make 1696 bytes, 1700 with the head. The CR LF case claims a 0x1000 count for a
    // far shorter path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = Run("--raw " + c.hex);
        // An NCR echo draws no reply, which the client reports as none.
        if (std::string(c.name) == "an NCR echo") EXPECT_EQ(answer, "none\n");
        // Every query is still answered afterwards.
        EXPECT_EQ(test::NcrU32(Ask(0x10EC, 0x8139, ClientPath()), 8), 0u) << Log();
    }
    EXPECT_FALSE(Has(Log(), "\nBINL Inf: forged")) << "network text never starts a log line";
    // CR and LF from the network path reach the log as dots, so the forged text stays inside the
    // query's own line.
    EXPECT_TRUE(Has(Log(), "OriSrc=\\\\x..BINL Inf: forged"));
}

}  // namespace
}  // namespace quilo
