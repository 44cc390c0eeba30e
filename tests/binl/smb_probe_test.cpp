#include "binl/smb_probe.h"
#include "binl/smb_messages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testkit/dhcp_testkit.h"
#include "testkit/test_environment.h"

namespace quilo::binl {
namespace {

using test::LogCapture;
using test::RunCommand;
using test::TempDir;

// The scripted server sits beside this file.
std::string ScriptDir() {
    // Cuts __FILE__ at its last slash, so the script is found relative to the source tree rather
    // than the working directory.
    std::string file = __FILE__;
    return file.substr(0, file.find_last_of('/'));
}

// Relies on the shell's command -v, so the answer follows the PATH of the shell that RunCommand
// starts.
bool HaveProgram(const char* name) { return RunCommand(std::string("command -v ") + name + " >/dev/null 2>&1") == 0; }

// Every case runs in its own network namespace, so the probe's fixed
// address 127.0.0.1:445 is the test's own server and nobody else's.
class ShareProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 445 is privileged, hence the root check.
        if (::geteuid() != 0 || !test::EnterPrivateNetworkNamespace()) GTEST_SKIP() << "needs root";
        ::chmod(dir_.path().c_str(), 0755);
        root_ = dir_.File("tftproot");
        ::mkdir(root_.c_str(), 0755);
        ::mkdir((root_ + "/WIA_WDS").c_str(), 0755);
        ::mkdir((root_ + "/NWA_PXE").c_str(), 0755);
        dir_.Write("tftproot/astamp.dat", std::string("\x01\x02\x03\x04", 4));
        ::chmod((root_ + "/astamp.dat").c_str(), 0644);
        target_.root = root_;
        // A reply slower than 1.5 s counts as none, which is how the silent case ends in SMB is
        // not responding.
        target_.replyTimeoutMs = 1500;
    }

    void TearDown() override { StopSamba(); }

    // A server of our own: every state folder in the test's directory, SMB1
    // allowed, on loopback only.
    bool StartSamba(const std::string& shares, const std::string& globalExtra = "server min protocol = NT1\n") {
        // Returns false when smbd is absent, when it fails to start as a daemon, or when nothing
        // listens on :445 within 10 s.
        if (!HaveProgram("smbd")) return false;
        const std::string d = dir_.path() + "/samba";
        // Every folder smbd writes to is made inside the test directory.
        for (const char* sub : {"", "/lock", "/state", "/cache", "/pid", "/private", "/ncalrpc", "/log"}) {
            ::mkdir((d + sub).c_str(), 0755);
        }
        std::ostringstream conf;
        // globalExtra comes first; its default lowers the minimum protocol to NT1, and the SMB1
        // off case passes an empty string so this line is left out.
        conf << "[global]\n" << globalExtra << "interfaces = lo\nbind interfaces only = yes\n"
             << "lock directory = " << d << "/lock\nstate directory = " << d << "/state\n"
             << "cache directory = " << d << "/cache\npid directory = " << d << "/pid\n"
             << "private dir = " << d << "/private\nncalrpc dir = " << d << "/ncalrpc\n"
             << "log file = " << d << "/log/%m.log\nmap to guest = bad user\ndisable netbios = yes\n"
             << "smb ports = 445\n"
             << shares;
        dir_.Write("samba/smb.conf", conf.str());
        sambaDir_ = d;
        if (RunCommand("smbd -D -s " + d + "/smb.conf") != 0) return false;
        // Polls ss until a TCP socket listens on port 445.
        return test::WaitUntil([] { return RunCommand("ss -ltn | grep -q ':445 '") == 0; }, 10000);
    }

    // smbd starts its share-query helper on demand, and the helper outlives
    // smbd: both go by their pid files.
    void StopSamba() {
        // Nothing is stopped when no server was started.
        if (sambaDir_.empty()) return;
        for (const char* name : {"smbd", "samba-dcerpcd"}) {
            std::ifstream in(sambaDir_ + "/pid/" + name + ".pid");
            int pid = 0;
            // A pid of 0 or 1, as left by a missing or odd pid file, is never signalled.
            if (in >> pid && pid > 1) ::kill(pid, SIGTERM);
        }
        // Also terminates any process whose command line names this smb.conf.
        RunCommand("pkill -TERM -f '" + sambaDir_ + "/smb.conf' 2>/dev/null");
        sambaDir_.clear();
    }

    // A guest share named WIA_RIS_SHARE at the TFTP root, followed by the case's own options.
    std::string RisShare(const std::string& options) {
        return "[WIA_RIS_SHARE]\npath = " + root_ + "\nguest ok = yes\n" + options;
    }

    TempDir dir_;
    std::string root_;
    std::string sambaDir_;
    ShareProbeTarget target_;
};

// Each case starts a fresh server. ProbeShare must return 0 only for the read-only share with
// execute allowed and -1 otherwise, logging a line that names the problem.
TEST_F(ShareProbeTest, RisShareAgainstARealServer) {
    struct Case {
        const char* name;
        std::string shares;
        std::string global;
        int result;
        std::string line;
    } cases[] = {
        {"read and execute only", RisShare("read only = yes\nacl allow execute always = yes\n"),
         "server min protocol = NT1\n", 0, "BINL Inf: WIA_RIS_SHARE\t\tOK; 127.0.0.1:445"},
        {"writable", RisShare("read only = no\nforce user = root\nacl allow execute always = yes\n"),
         "server min protocol = NT1\n", -1,
         "BINL ERR: WIA_RIS_SHARE wrong setup; 127.0.0.1:445 does have \"write\" rigths"},
        {"no execute", RisShare("read only = yes\n"), "server min protocol = NT1\n", -1,
         "BINL ERR: WIA_RIS_SHARE wrong setup; 127.0.0.1:445 does not have \"execute\" rigths"},
        {"missing share", "[OTHER]\npath = " + root_ + "\nguest ok = yes\n", "server min protocol = NT1\n", -1,
         "BINL Err: WIA_RIS_SHARE wrong setup; 127.0.0.1:445 SMB_COM_SESSION_SETUP_ANDX "
         "NTSTATUS=STATUS_BAD_NETWORK_NAME"},
        {"SMB1 off", RisShare("read only = yes\n"), "", -1,
         "BINL Err: WIA_RIS_SHARE not found; 127.0.0.1:445 SMB does not support \"NT LM 0.12\" dialect"},
    };
    if (!HaveProgram("smbd")) GTEST_SKIP() << "smbd not installed";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartSamba(c.shares, c.global));
        LogCapture log;
        EXPECT_EQ(ProbeShare(kShareWiaRis, target_), c.result);
        EXPECT_TRUE(log.Contains(c.line)) << ::testing::PrintToString(log.Lines());
        StopSamba();
        // Waits for :445 to stop listening so that the next case's StartSamba cannot find the old
        // server.
        test::WaitUntil([] { return RunCommand("ss -ltn | grep -q ':445 '") != 0; }, 10000);
    }
}

// With no listener, the probe returns -1 and ends at the connect line.
TEST_F(ShareProbeTest, NoServerEndsWithTheConnectLine) {
    LogCapture log;
    EXPECT_EQ(ProbeShare(kShareWiaRis, target_), -1);
    EXPECT_TRUE(log.Contains("BINL Err: WIA_RIS_SHARE not found; Couldn't connect 127.0.0.1:445 Error=0x0000006F"));
}

// WIA_WDS_SHARE may point at WIA_WDS with or without a trailing slash. NWA_PXE_SHARE pointing at
// the root instead of root/NWA_PXE is wrong setup, and once the server has no NWA_PXE_SHARE at all
// it is reported as not found.
TEST_F(ShareProbeTest, LocalSharesPointAtTheirClassDirectories) {
    if (!HaveProgram("smbd") || !HaveProgram("rpcclient")) GTEST_SKIP() << "samba or smbclient not installed";
    ASSERT_TRUE(StartSamba("[WIA_WDS_SHARE]\npath = " + root_ + "/WIA_WDS/\nguest ok = yes\n" +
                           "[NWA_PXE_SHARE]\npath = " + root_ + "\nguest ok = yes\n"));
    LogCapture log;
    EXPECT_EQ(ProbeShare(kShareWiaWds, target_), 0);
    EXPECT_TRUE(log.Contains("BINL Inf: WIA_WDS_SHARE\tOK; 127.0.0.1:445"));
    EXPECT_EQ(ProbeShare(kShareNwaPxe, target_), -1);
    EXPECT_TRUE(log.Contains("BINL Err: NWA_PXE_SHARE wrong setup; 127.0.0.1:445 SMB share doesn't point to " + root_ +
                             "/NWA_PXE"));
    StopSamba();
    ASSERT_TRUE(StartSamba("[WIA_WDS_SHARE]\npath = " + root_ + "/WIA_WDS\nguest ok = yes\n"));
    EXPECT_EQ(ProbeShare(kShareNwaPxe, target_), -1);
    // The first capture is still collecting, so the restarted server's line lands in it too.
    EXPECT_TRUE(log.Contains("BINL Err: NWA_PXE_SHARE wrong setup; 127.0.0.1:445 SMB share not found"));
}

// Each mode of the script breaks one check of the probe; between modes the test waits up to 15 s
// for the port to close.
TEST_F(ShareProbeTest, MisbehavingServers) {
    struct Case {
        const char* mode;
        const char* line;
    } cases[] = {
        {"dialect2", "127.0.0.1:445 SMB does not support \"NT LM 0.12\" dialect"},
        {"nosig", "127.0.0.1:445 SMB_COM_NEGOTIATE answers wrong protocol"},
        {"short", "127.0.0.1:445 SMB_COM_NEGOTIATE answers wrong packet size"},
        {"longname", "127.0.0.1:445 SMB_COM_NEGOTIATE answers invalid COMPUTERNAME"},
        {"chainpast", "127.0.0.1:445 SMB_COM_SESSION_SETUP_ANDX answers wrong packet size"},
        {"silent", "127.0.0.1:445 SMB is not responding"},
        {"bigsession", "127.0.0.1:445 SMB_COM_NEGOTIATE answers wrong packet size"},
    };
    const std::string script = ScriptDir() + "/smb_misbehaving_server.py";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string ready = dir_.File(std::string("ready-") + c.mode);
        // The trailing & lets the shell return at once while the script keeps serving; readiness
        // is judged by the ready file appearing.
        ASSERT_EQ(RunCommand("/usr/bin/python3 " + script + " 445 " + c.mode + " " + ready + " & "), 0);
        ASSERT_TRUE(test::WaitUntil([&] { return ::access(ready.c_str(), F_OK) == 0; }, 10000));
        LogCapture log;
        EXPECT_EQ(ProbeShare(kShareWiaRis, target_), -1);
        EXPECT_TRUE(log.Contains(std::string("BINL Err: WIA_RIS_SHARE not found; ") + c.line))
            << ::testing::PrintToString(log.Lines());
        test::WaitUntil([] { return RunCommand("ss -ltn | grep -q ':445 '") != 0; }, 15000);
    }
}

}  // namespace
}  // namespace quilo::binl

namespace quilo::binl {
namespace {

// What a server checks before it reads anything else: the negotiate is the
// fixed 137 bytes, and the chained tree connect and the file name sit where
// their offsets and alignment say.
TEST(SmbRequests, LayoutOfTheProbeMessages) {
    // 137 bytes are the 4-byte session header plus the 133-byte SMB message it announces.
    auto negotiate = smb::NegotiateRequest();
    ASSERT_EQ(negotiate.size(), 137u);
    EXPECT_EQ(negotiate[3], 133);                  // session length
    EXPECT_EQ(negotiate[4 + 32], 0);   // word count
    EXPECT_EQ(negotiate[4 + 33], 98);  // byte count, low byte
    auto setup = smb::SessionSetupRequest(u"HOST");
    const uint8_t* smbHeader = setup.data() + 4;
    // The AndX offset in the first parameter word is counted from the SMB header and must land
    // inside the message.
    size_t andx = smbHeader[35] | (smbHeader[36] << 8);
    ASSERT_LT(andx, setup.size() - 4);
    EXPECT_EQ(smbHeader[33], 0x75);  // chained command: tree connect
    EXPECT_EQ(smbHeader[andx], 4);   // its word count
    EXPECT_EQ(andx % 2, 0u);
    // The check below expects 8 in the PID field at header offset 26 and 16 in the MID field at
    // offset 30.
    auto create = smb::CreateRequest(1, 2, 8, 16, smb::kAccessRead, u"astamp.dat");
    EXPECT_EQ(create[4 + 32], 24);               // word count
    EXPECT_EQ(create[4 + 26], 8);                // PID
    EXPECT_EQ(create[4 + 30], 16);               // MID
    // After the word count come 24 words (48 bytes) and the 2-byte byte count; one pad byte then
    // puts the name at 32 + 1 + 48 + 2 + 1 = 84 from the header, an even offset.
    EXPECT_EQ(create[4 + 32 + 1 + 48 + 2], 0);   // the pad byte
    EXPECT_EQ(create[4 + 32 + 1 + 48 + 3], 'a'); // the name, at an even offset from the header
}

}  // namespace
}  // namespace quilo::binl
