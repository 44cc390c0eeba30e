/*
 * Tests loading, locating and saving settings. SettingsTable maps each ini key to an offset in the
 * settings image, and LoadSettings fills the image from the file at IniPath, keeping defaults for
 * empty values. WorkingDirectory comes from QUILO_DIR or TFTP_RootDirectory. Writes go through the
 * Registry thread, which must run before SaveAllSettings or QueueSettingNumber queue anything; a
 * failed write is shown to the user once and retried with the next write.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "core/message_queue.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "core/settings_store.h"
#include "core/startup.h"
#include "platform/event.h"
#include "testkit/test_environment.h"

namespace quilo {
namespace {

using test::TempDir;

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings and both environment variables are reset so values from earlier tests do not
        // leak in.
        test::ResetProcessSettings();
        ::unsetenv("QUILO_DIR");
        ::unsetenv("QUILO_INI");
    }
    void Load(const std::string& content) {
        dir.Write("Quilo.ini", content);
        // LoadSettings reads from IniPath, so the path is set before each load.
        IniPath = dir.File("Quilo.ini");
        LoadSettings();
    }
    TempDir dir;
};

TEST_F(SettingsTest, TableCoversSixtyFourKeysInsideTheImage) {
    std::set<std::string> names;
    for (const auto& record : SettingsTable) {
        ASSERT_NE(record.keyName, nullptr);
        names.insert(record.keyName);
        // Every field must lie within the image, and a text default must be shorter than its field
        // so the NUL fits.
        EXPECT_LE(record.offset + record.size, kSettingsImageSize) << record.keyName;
        if (record.type == kSettingText) {
            EXPECT_LT(std::strlen(record.defaultText), size_t(record.size));
        }
    }
    // Duplicate key names would shrink the set below kSettingsTableSize.
    EXPECT_EQ(names.size(), kSettingsTableSize);
    EXPECT_STREQ(CurrentSettings()->QUILO_ConsolePassword, "dorik5081");
    EXPECT_EQ(CurrentSettings()->TFTP_Port, 69);
    EXPECT_EQ(CurrentSettings()->LogLevel, 8);
    EXPECT_EQ(CurrentSettings()->TftpListenerWaitMs, 2000);
    EXPECT_EQ(CurrentSettings()->ConsolePort, 1994);
}

TEST_F(SettingsTest, ValuesAreReadAsTheFileHoldsThem) {
    Load("[HTTP]\nHTTP_DefaultPage=\nHTTP_Port=0x45\n"
         "[TFTP]\nTFTP_Timeout=  -12abc\nTFTP_MaxRetransmit=123456789012345678901234567890\n"
         "TFTP_LocalIP=10.20.30.40.50.60.70\nTFTP_ErrorSimulator=\n"
         "[QUILO]\nQUILO_Services=41\n"
         "[FTP]\nFTP_Port=nonsense\n");
    EXPECT_STREQ(CurrentSettings()->HTTP_DefaultPage, "index.htm");  // empty value keeps the default
    EXPECT_EQ(CurrentSettings()->HTTP_Port, 0);                       // hexadecimal text reads as 0
    // Leading spaces are skipped and parsing stops at the first non-digit, so "  -12abc" gives -12
    // and "nonsense" gives 0.
    EXPECT_EQ(CurrentSettings()->TFTP_Timeout, -12);
    EXPECT_EQ(CurrentSettings()->TFTP_MaxRetransmit, INT32_MAX);      // 30 digits clamp, never wrap
    EXPECT_STREQ(CurrentSettings()->TFTP_LocalIP, "10.20.30.40.50.");  // cut to 15 characters
    EXPECT_EQ(CurrentSettings()->QUILO_Services, 41);
    EXPECT_EQ(CurrentSettings()->FTP_Port, 0);
}

TEST_F(SettingsTest, GarbageFilesKeepDefaults) {
    std::string junk;
    // Fills 100000 bytes from the high byte of a multiplied counter, giving varied bytes without a
    // random source.
    for (int i = 0; i < 100000; ++i) junk += static_cast<char>((i * 2654435761u) >> 24);
    // Malformed section headers, empty keys and a key without '=' follow the junk, and none may
    // change a value.
    Load(junk + "\n[TFTP\n=\n==\n[]\nTFTP_Port\n");
    EXPECT_EQ(CurrentSettings()->TFTP_Port, 69);
    EXPECT_STREQ(CurrentSettings()->NFS_ExportName, "/");
    Load("[TFTP]\nTFTP_RootDirectory=" + std::string(100000, 'r') + "\n");
    // A 100000-character value is cut to 259 characters, the field size less one for the NUL.
    EXPECT_EQ(std::strlen(CurrentSettings()->TFTP_RootDirectory), 259u);
}

TEST_F(SettingsTest, WorkingDirectoryFallsBackInOrder) {
    dir.Write("root/x", "");
    dir.Write("env/x", "");
    const std::string root = dir.File("root");
    ::setenv("QUILO_DIR", dir.File("env").c_str(), 1);
    Load("[TFTP]\nTFTP_RootDirectory=" + root + "\n");
    // QUILO_DIR names an existing directory, so it wins over TFTP_RootDirectory.
    EXPECT_EQ(WorkingDirectory(), dir.File("env"));
    ::setenv("QUILO_DIR", dir.File("missing").c_str(), 1);
    // Reloading with QUILO_DIR pointing nowhere falls back to the root from the file.
    LoadSettings();
    EXPECT_EQ(WorkingDirectory(), root);
}

// Started from "/" (as a service manager does), a relative root is taken
// from the ini file's folder, and a missing one leaves no root at all rather
// than the current directory.
TEST_F(SettingsTest, RootIsRelativeToTheIniFolderAndNeverTheCurrentDirectory) {
    dir.Write("tftproot/x", "");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // Running from "/" ensures a relative setting cannot resolve against the test's own directory.
    ASSERT_EQ(::chdir("/"), 0);
    struct Case {
        std::string setting;
        std::string expected;
    } cases[] = {
        {"tftproot", dir.File("tftproot")},
        {dir.File("tftproot"), dir.File("tftproot")},
        {"missing", ""},
        {dir.File("missing"), ""},
        {"", ""},
        {"x", ""},  // a file, not a directory
        {"../" + dir.path().substr(dir.path().rfind('/') + 1) + "/tftproot", dir.File("tftproot")},
    };
    for (const auto& c : cases) {
        // The last case climbs out of the temp directory and back in by name, so a path with ".."
        // resolves from the ini file's folder.
        Load("[TFTP]\nTFTP_RootDirectory=" + c.setting + "\n");
        EXPECT_EQ(WorkingDirectory(), c.expected) << "setting <" << c.setting << ">";
    }
    // Restores the directory for the tests that follow.
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(SettingsTest, ProgramDirectoryDropsBuildFolders) {
    struct Case {
        const char* program;
        const char* directory;
    } cases[] = {
        {"/opt/quilo/quilo", "/opt/quilo/"},
        {"/opt/quilo/Release/quilo", "/opt/quilo/"},
        {"/opt/quilo/debug/quilo", "/opt/quilo/"},
        {"/opt/quilo/Debug/Release/quilo", "/opt/quilo/Debug/"},
        {"/opt/quilo/MyRelease/quilo", "/opt/quilo/MyRelease/"},
        {"quilo", "quilo"},
    };
    // A trailing Release or debug folder, in either case, is dropped for one level only and only
    // when the name matches exactly; a path without '/' comes back unchanged.
    for (const auto& c : cases) EXPECT_EQ(ComputeProgramDirectory(c.program), c.directory) << c.program;
    ::setenv("QUILO_INI", "other.ini", 1);
    // A relative QUILO_INI is joined to the program directory, an absolute one is used as is, and
    // without it the file is Quilo.ini there.
    EXPECT_EQ(ComputeIniPath(), ProgramDirectory() + "other.ini");
    ::setenv("QUILO_INI", "/etc/quilo.ini", 1);
    EXPECT_EQ(ComputeIniPath(), "/etc/quilo.ini");
    ::unsetenv("QUILO_INI");
    EXPECT_EQ(ComputeIniPath(), ProgramDirectory() + "Quilo.ini");
}

// Runs the Registry thread for the duration of a test.
class RegistryRunning {
public:
    RegistryRunning() {
        InstallCoreEntries();
        // The Registry thread carries out queued writes, so it must be running before any save is
        // requested.
        StartService(kRegistry);  // writes may be queued at once
    }
    ~RegistryRunning() { Stop(); }
    void Stop() {
        // Stop can be called early and again from the destructor; the second call does nothing.
        if (!ServiceRunning(kRegistry)) return;
        // A full stop ends the Registry thread, and its closing line is checked in the traces.
        StopServices(false);
    }
};

TEST_F(SettingsTest, SaveAllWritesEveryKeyButLeavesNfsAlone) {
    test::TraceCapture traces;
    Load("[NFS]\nNFS_RootDir=/hand/edited\nNFS_UserID=77\n");
    UpdateSettings([&](SettingsImage& s) {
        std::strcpy(s.NFS_RootDir, "/changed/in/memory");
        s.TFTP_Port = 6969;
        std::strcpy(s.HTTP_DefaultPage, "start.html");
    });
    {
        RegistryRunning registry;
        // SaveAllSettings only queues, and stopping the registry inside the block lets the write
        // finish before the file is read.
        ASSERT_TRUE(SaveAllSettings());
        registry.Stop();
    }
    std::string text = dir.Read("Quilo.ini");
    // NFS keys keep the hand-edited file values, and the in-memory change is not written.
    EXPECT_NE(text.find("NFS_RootDir=/hand/edited"), std::string::npos);
    EXPECT_EQ(text.find("/changed/in/memory"), std::string::npos);
    // Keys with empty values are still written.
    EXPECT_NE(text.find("[TFTP]\nTFTP_RootDirectory=\nTFTP_Port=6969\n"), std::string::npos);
    EXPECT_NE(text.find("HTTP_DefaultPage=start.html"), std::string::npos);
    EXPECT_NE(text.find("QUILO_ConsolePassword=dorik5081"), std::string::npos);
    EXPECT_TRUE(traces.Contains("Thread Inf: *** Registry thread ends here\n"));
}

bool g_closeRequested = false;

TEST_F(SettingsTest, UnwritableFileIsReportedOnceServingGoesOnAndTheNextWriteRetries) {
    test::MessageBoxCapture boxes;
    test::TraceCapture traces;
    // The folder "later" does not exist yet, so the first writes fail.
    IniPath = dir.File("later/Quilo.ini");
    // The handler records any close request; the failure must not ask the program to close.
    SetCloseRequestHandler([] { g_closeRequested = true; });
    {
        RegistryRunning registry;
        ASSERT_TRUE(SaveAllSettings());  // queued; the writer finds out
        ASSERT_TRUE(test::WaitUntil([&] { return !boxes.Texts().empty(); }));
        ASSERT_TRUE(SaveAllSettings());
        ASSERT_TRUE(QueueSettingNumber("SOFTWARE\\QUILO\\TFTP", "TFTP_Port", 6970, IniPath));
        // Waits until the writer has taken every queued write; all of them failed, yet only one
        // box was shown.
        ASSERT_TRUE(test::WaitUntil([&] { return SettingsQueueCount() == 0; }));
        EXPECT_EQ(boxes.Texts().size(), 1u);
        EXPECT_FALSE(g_closeRequested);

        // Writing a file creates the folder, so the next write can succeed.
        dir.Write("later/x", "");  // the folder now exists
        ASSERT_TRUE(QueueSettingNumber("SOFTWARE\\QUILO\\TFTP", "TFTP_Port", 6971, IniPath));
        ASSERT_TRUE(test::WaitUntil([&] { return dir.Read("later/Quilo.ini").find("TFTP_Port=6971") != std::string::npos; }));
        // The key from the earlier SaveAllSettings also reaches the file, so the failed writes
        // were kept rather than lost.
        EXPECT_NE(dir.Read("later/Quilo.ini").find("QUILO_ConsolePassword=dorik5081"), std::string::npos);
        registry.Stop();
    }
    SetCloseRequestHandler(nullptr);
    EXPECT_FALSE(g_closeRequested);
    ASSERT_TRUE(test::WaitUntil([&] { return traces.Contains("Registry thread ends here"); }, 10000));
    ASSERT_EQ(boxes.Texts().size(), 1u);
    EXPECT_EQ(boxes.Texts()[0],
              "Quilo couldn't save Quilo.ini\nThis usually happens when running Quilo from read-only media or "
              "without the right credentials.\nPlease re-start the application.\n");
}

TEST_F(SettingsTest, ResetEmptiesTheFileButKeepsLiveValues) {
    Load("[TFTP]\nTFTP_Port=1069\n");
    // Reset empties the file on disk while the loaded values in memory stay.
    ResetSettings();
    EXPECT_EQ(dir.Read("Quilo.ini"), "");
    EXPECT_EQ(CurrentSettings()->TFTP_Port, 1069);
    IniPath.clear();
    // With IniPath empty there is no file to empty, so reset returns false.
    EXPECT_FALSE(ResetSettings());  // no path known: nothing touched
}

}  // namespace
}  // namespace quilo
