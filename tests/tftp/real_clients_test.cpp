// Third-party clients against the service, byte for byte.
#include "core/settings.h"
#include "service_fixture.h"

namespace quilo::test {
namespace {

// `command -v` exits with 0 only when the shell finds the program.
bool HaveProgram(const char* name) { return RunCommand(std::string("command -v ") + name + " >/dev/null 2>&1") == 0; }

class RealClientsTest : public TftpServiceTest {
protected:
    void SetUp() override {
        TftpServiceTest::SetUp();
        UpdateSettings([&](SettingsImage& s) {
            s.TFTP_SecurityLevel = 1;
            s.TFTP_Timeout = 3;
        });
        // 3 MiB plus 123 bytes ends in a partial block. At an 8-byte block size it takes 393232
        // blocks, so block numbers wrap several times.
        content_ = Pattern(3 * 1024 * 1024 + 123);
        ::mkdir(File("Boot").c_str(), 0755);
        WriteFile("Boot/Image.bin", content_);
    }
    std::string Local(const std::string& name) const { return work_.File(name); }
    std::string Where() const { return "127.0.0.1 " + std::to_string(port_); }
    std::string Url(const std::string& name) const {
        return "tftp://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }
    void ExpectReceived(const std::string& name) const { EXPECT_TRUE(work_.Read(name) == content_) << name; }
    void ExpectStored(const std::string& name) {
        // The client may exit before the server has finished writing, so the file is read only
        // after the log reports it received.
        ASSERT_TRUE(WaitForLog("TFTP Inf: <" + name + ">: rcvd"));
        EXPECT_TRUE(ReadFile(name) == content_) << name;
    }

    TempDir work_;
    std::string content_;
};

TEST_F(RealClientsTest, TftpHpaGetsAndPuts) {
    if (!HaveProgram("tftp")) GTEST_SKIP() << "tftp-hpa missing";
    // The stored file is Boot/Image.bin; asking for it with backslashes and lower case checks that
    // separators and case are mapped.
    ASSERT_EQ(RunCommand("tftp " + Where() + " -m binary -c get '\\boot\\image.bin' " + Local("a")), 0);
    ExpectReceived("a");
    work_.Write("up", content_);
    ASSERT_EQ(RunCommand("tftp " + Where() + " -m binary -c put " + Local("up") + " hpa.bin"), 0);
    ExpectStored("hpa.bin");
}

TEST_F(RealClientsTest, AtftpNegotiatesEveryOption) {
    if (!HaveProgram("atftp")) GTEST_SKIP() << "atftp missing";
    const std::string options =
        " --option 'blksize 1468' --option 'tsize 0' --option 'timeout 2' --option 'windowsize 16' ";
    // Besides the options, the mixed-case name checks case mapping again.
    ASSERT_EQ(RunCommand("atftp" + options + "-g -r boot/IMAGE.BIN -l " + Local("b") + " " + Where() + " 2>/dev/null"), 0);
    ExpectReceived("b");
    ASSERT_TRUE(WaitForLog("TFTP Inf: <windowsize> changed to <16>"));
    // Eight-byte blocks push the transfer past 65535 blocks.
    ASSERT_EQ(RunCommand("atftp --option 'blksize 8' -g -r Boot/Image.bin -l " + Local("c") + " " + Where() +
                         " 2>/dev/null"),
              0);
    ExpectReceived("c");
    work_.Write("up", content_);
    ASSERT_EQ(RunCommand("atftp --option 'blksize 1024' --option 'tsize 0' -p -l " + Local("up") +
                         " -r atftp.bin " + Where() + " 2>/dev/null"),
              0);
    ExpectStored("atftp.bin");
}

TEST_F(RealClientsTest, CurlGetsAndPuts) {
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl missing";
    ASSERT_EQ(RunCommand("curl -sS -o " + Local("d") + " " + Url("Boot/Image.bin")), 0);
    ExpectReceived("d");
    // A 4096-byte block size changes the block count and the size of the final partial block.
    ASSERT_EQ(RunCommand("curl -sS --tftp-blksize 4096 -o " + Local("e") + " " + Url("boot/image.bin")), 0);
    ExpectReceived("e");
    work_.Write("up", content_);
    ASSERT_EQ(RunCommand("curl -sS -T " + Local("up") + " " + Url("curl.bin")), 0);
    ExpectStored("curl.bin");
}

// The standard port, inside a namespace of the test's own.
TEST(TftpStandardPort, ClientsFetchFromPort69) {
    // Must come first, before the service or anything else starts a thread.
    if (!EnterPrivateNetworkNamespace()) GTEST_SKIP() << "needs root for a private network namespace";
    if (!HaveProgram("tftp") || !HaveProgram("curl")) GTEST_SKIP() << "clients missing";
    // This test has no fixture, so settings are reset by hand.
    ResetProcessSettings();
    TempDir root, work;
    // 100003 bytes give 195 full 512-byte blocks and a last one of 163 bytes.
    const std::string content = std::string(100000, 'q') + "end";
    root.Write("pxelinux.0", content);
    ASSERT_TRUE(SetWorkingDirectory(root.path()));
    UpdateSettings([&](SettingsImage& s) { s.TFTP_MinInterFrameDelay = 0; });
    // The listener must be registered for kTftp before StartService can run it.
    SetServiceEntry(kTftp, tftp::TftpListenerThread);
    ASSERT_TRUE(StartService(kTftp));
    EXPECT_EQ(RunCommand("tftp 127.0.0.1 -m binary -c get pxelinux.0 " + work.File("a")), 0);
    EXPECT_EQ(RunCommand("curl -sS -o " + work.File("b") + " tftp://127.0.0.1/PXELINUX.0"), 0);
    StopServices(true);
    EXPECT_EQ(work.Read("a"), content);
    EXPECT_EQ(work.Read("b"), content);
}

}  // namespace
}  // namespace quilo::test
