// The MOUNT and NFS programs behind the running service, in a private network
// namespace, used by real clients: the libnfs tools and showmount.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/service_table.h"
#include "core/settings.h"
#include "fileserv/nfs_service.h"
#include "rpc_test_client.h"
#include "testkit/test_environment.h"

namespace quilo::fileserv {
namespace {

using namespace test;
using quilo::test::CommandOutput;
using quilo::test::RunCommand;
using quilo::test::TempDir;
using quilo::test::WaitUntil;

// Byte i is (i * 131 + i / 509 + seed) mod 256, so contents of different seeds differ and a
// shifted or cut copy does not compare equal.
std::string Pattern(size_t size, int seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 509 + seed) & 0xFF);
    return text;
}

class NfsClientsTest : public ::testing::TestWithParam<int> {
protected:
    // The service runs at the parameter's security level; SetUp waits up to 10000 ms for a NULL
    // call to the portmapper (program 100000, version 2) on port 111 to answer before any client
    // runs. The tree holds a top file and a 300000-byte file two folders down.
    void SetUp() override {
        if (!quilo::test::EnterPrivateNetworkNamespace()) GTEST_SKIP() << "needs root for a network namespace";
        ASSERT_EQ(RunCommand("command -v nfs-ls >/dev/null && command -v showmount >/dev/null"), 0)
            << "libnfs-utils and nfs-common are needed";
        quilo::test::ResetProcessSettings();
        UpdateSettings([&](SettingsImage& s) {
            CopySettingText(s.QUILO_LogFile, logDir_.File("quilo.log").c_str());
            CopySettingText(s.NFS_RootDir, root_.path().c_str());
            CopySettingText(s.NFS_ExportName, "/export");
            s.NFS_SecurityLevel = GetParam();
        });
        std::filesystem::create_directories(root_.File("a/b"));
        root_.Write("top.txt", "top level\n");
        root_.Write("a/b/file.bin", Pattern(300000, 1));
        SetServiceEntry(kNfs, NfsServiceThread);
        SetNfsProgramFactory(nullptr);
        ASSERT_TRUE(StartService(kNfs));
        ASSERT_TRUE(WaitUntil([] { return TcpCall(111, Call(1, 100000, 2, 0)).has_value(); }, 10000));
    }
    void TearDown() override {
        if (ServiceRunning(kNfs)) StopServices(true);
    }

    // Builds a libnfs URL below the export name set in SetUp.
    static std::string Url(const std::string& path) { return "nfs://127.0.0.1/export" + path; }

    TempDir root_, logDir_, local_;
};

TEST_P(NfsClientsTest, ToolsListAndReadTwoFoldersDownAndShowmountListsTheExport) {
    const std::string listing = CommandOutput("nfs-ls " + Url("/") + " 2>&1");
    EXPECT_NE(listing.find("top.txt"), std::string::npos) << listing;
    // The leading space matches the folder as a column of the listing rather than as part of
    // another name.
    EXPECT_NE(listing.find(" a"), std::string::npos) << listing;
    const std::string recursive = CommandOutput("nfs-ls -R " + Url("/") + " 2>&1");
    EXPECT_NE(recursive.find("a/b/file.bin"), std::string::npos) << recursive;

    EXPECT_EQ(CommandOutput("nfs-cat " + Url("/a/b/file.bin") + " 2>&1"), Pattern(300000, 1));
    ASSERT_EQ(RunCommand("nfs-cp " + Url("/a/b/file.bin") + " " + local_.File("copy.bin") + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(local_.Read("copy.bin"), Pattern(300000, 1));

    const std::string exports = CommandOutput("showmount -e 127.0.0.1 2>&1");
    EXPECT_NE(exports.find("/export"), std::string::npos) << exports;
    // showmount must list only the configured export name.
    EXPECT_EQ(exports.find("/exp1"), std::string::npos) << exports;
}

TEST_P(NfsClientsTest, CopiesOntoTheServerByTheSecurityLevel) {
    local_.Write("up.bin", Pattern(1500000, 2));
    const int copied = RunCommand("nfs-cp " + local_.File("up.bin") + " " + Url("/a/b/up.bin") + " >/dev/null 2>&1");
    // At level 1 the copy must fail and leave no file behind; at level 2 all 1500000 bytes must
    // arrive intact.
    if (GetParam() == 1) {
        EXPECT_NE(copied, 0);
        EXPECT_FALSE(std::filesystem::exists(root_.File("a/b/up.bin")));
    } else {
        EXPECT_EQ(copied, 0);
        EXPECT_EQ(root_.Read("a/b/up.bin"), Pattern(1500000, 2));
    }
    // A copy onto an existing file fails and leaves it whole.
    EXPECT_NE(RunCommand("nfs-cp " + local_.File("up.bin") + " " + Url("/a/b/file.bin") + " >/dev/null 2>&1"), 0);
    // At level 1 this copy fails because writes are refused, at level 2 because the target exists;
    // either way the file keeps its first 300000 bytes.
    EXPECT_EQ(root_.Read("a/b/file.bin"), Pattern(300000, 1));
    // Reading works at every level.
    EXPECT_EQ(CommandOutput("nfs-cat " + Url("/top.txt") + " 2>&1"), "top level\n");
}

// Every test runs once at level 1 and once at level 2.
INSTANTIATE_TEST_SUITE_P(SecurityLevel, NfsClientsTest, ::testing::Values(1, 2));

}  // namespace
}  // namespace quilo::fileserv
