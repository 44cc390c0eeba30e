/*
 * Exercises one BINL preparation cycle end to end against a temporary TFTP root and a private
 * scratch directory, fed with the embedded boot components. Each test builds CycleSettings through
 * the fixture, runs a PreparationCycle, records how many files it holds and releases them, then
 * checks the tree, the captured log lines and the published DHCP tables. The written files are
 * compared with the Debian syslinux and pxelinux files installed on the machine, and boot programs
 * are inspected with pxelinux-options, so those packages must be present. TearDown clears the
 * process-wide boot-file marks and the published DHCP settings so no test sees another's tables.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/embedded_file.h"
#include "archive/seven_zip.h"
#include "binl/boot_tree.h"
#include "binl/preparation_cycle.h"
#include "core/service_table.h"
#include "dhcp/config/boot_files.h"
#include "dhcp/server/dhcp_server_state.h"
#include "dhcp/config/dhcp_settings.h"
#include "testkit/dhcp_testkit.h"
#include "testkit/test_environment.h"

namespace quilo::binl {
namespace {

using test::LogCapture;
using test::TempDir;

// Members of the boot components and the Debian files they come from; the
// boot programs differ from theirs only by the configuration option.
struct Member {
    // Path below the TFTP root with forward slashes, as passed to root.Read and root.File.
    std::string path;
    // Absolute path of the installed Debian file this member must match.
    std::string debianFile;
    // Set for the three boot programs, which match their Debian file only after the config-file
    // option is deleted.
    bool bootProgram = false;
};

// Builds 19 members: three boot programs, memdisk, the two EFI ldlinux modules, seven BIOS modules
// and three modules for each EFI class.
std::vector<Member> Members() {
    const std::string modules = "/usr/lib/syslinux/modules/";
    std::vector<Member> members = {
        {"BM/PXEQUILO/BIOS/pxequilo.0", "/usr/lib/PXELINUX/pxelinux.0", true},
        {"BM/PXEQUILO/EFI32/pxequilo.efi", "/usr/lib/SYSLINUX.EFI/efi32/syslinux.efi", true},
        {"BM/PXEQUILO/EFI64/pxequilo.efi", "/usr/lib/SYSLINUX.EFI/efi64/syslinux.efi", true},
        {"BM/PXEQUILO/BIOS/memdisk", "/usr/lib/syslinux/memdisk"},
        {"BM/PXEQUILO/EFI32/ldlinux.e32", modules + "efi32/ldlinux.e32"},
        {"BM/PXEQUILO/EFI64/ldlinux.e64", modules + "efi64/ldlinux.e64"},
    };
    // BIOS modules map one to one onto the Debian bios module directory.
    for (const char* module : {"ldlinux.c32", "vesamenu.c32", "libcom32.c32", "libutil.c32", "pxechn.c32",
                               "mboot.c32", "chain.c32"})
        members.push_back({std::string("BM/PXEQUILO/BIOS/") + module, modules + "bios/" + module});
    // Only three modules are expected per EFI class; pxechn.c32 in particular has no EFI copy, as
    // FirstStartWritesTheWholeTree checks.
    for (const char* module : {"vesamenu.c32", "libcom32.c32", "libutil.c32"}) {
        members.push_back({std::string("BM/PXEQUILO/EFI32/") + module, modules + "efi32/" + module});
        members.push_back({std::string("BM/PXEQUILO/EFI64/") + module, modules + "efi64/" + module});
    }
    return members;
}

// Yields an empty string when the file cannot be opened, which is why callers assert the Debian
// file is non-empty.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Collects standard output in 512-byte reads; a failed popen also yields an empty string.
std::string CommandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Uses lstat, so symlinks are not followed; a missing path leaves the zero-filled struct, reading
// as mode 0 and inode 0.
struct stat StatOf(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info;
}

// Counts a dangling symlink as existing, since lstat is used.
bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Counts entries other than . and ..; a directory that cannot be opened counts as 0.
int CountEntries(const std::string& directory) {
    int count = 0;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (dirent* e = ::readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++count;
        ::closedir(dir);
    }
    return count;
}

// The descriptor opendir holds while listing appears in the count, but equally on every call, so
// differences between calls stay exact.
int OpenDescriptors() { return CountEntries("/proc/self/fd"); }

class PreparationCycleTest : public ::testing::Test {
protected:
    // Resets the global marks and settings that cycles and tests publish, so later tests start
    // with none.
    void TearDown() override {
        SetBootFileMarks(std::nullopt);
        PublishDhcpSettings(nullptr);
    }
    // Baseline for a cycle that succeeds: TFTP, DHCP and BINL on, boot manager mode 1 with its
    // matching boot file list, a computer name, a scratch base ending in a slash, and the embedded
    // components with their manifest. Tests change one field at a time to reach a single failure.
    CycleSettings Settings() const {
        CycleSettings s;
        s.root = root.path();
        s.services = kMaskTftp | kMaskDhcp | kMaskBinl;
        s.bootManagerMode = 1;
        s.bootFileText = ComposeBootFileList(1);
        s.computerName = "QUILOTEST";
        s.temporaryBase = temp.path() + "/";
        s.components = embedded::BootComponentsArchive();
        s.componentsManifest = embedded::BootComponentsManifest();
        return s;
    }
    // Stores the held-file count before Release, so held reports what Run kept open, and every
    // later check sees the tree with no handles left open. Returns Run's result.
    bool RunCycle(const CycleSettings& settings, std::function<bool()> running = [] { return true; }) {
        PreparationCycle cycle(settings, std::move(running));
        const bool ok = cycle.Run();
        held = cycle.HeldFileCount();
        cycle.Release(0);
        return ok;
    }

    // TFTP root that the cycle writes into.
    TempDir root;
    // Scratch base passed as temporaryBase; tests expect it to be empty again after a cycle.
    TempDir temp;
    // HeldFileCount of the most recent RunCycle.
    size_t held = 0;
};

// The warm-up cycle's leftovers form the baseline; a cycle holding 10 files must add exactly 10
// descriptors, and Release must return the count to the baseline, both before and after the cycle
// object is destroyed.
TEST_F(PreparationCycleTest, ReleaseClosesEveryHeldFile) {
    // A first cycle lets the process open what it keeps for good (the log's
    // and the trace's channels); the count is taken after it.
    ASSERT_TRUE(RunCycle(Settings()));
    const int descriptors = OpenDescriptors();
    {
        PreparationCycle cycle(Settings(), [] { return true; });
        ASSERT_TRUE(cycle.Run());
        EXPECT_EQ(cycle.HeldFileCount(), 10u);
        EXPECT_EQ(OpenDescriptors(), descriptors + 10);
        cycle.Release(0);
        EXPECT_EQ(OpenDescriptors(), descriptors);
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

// A first start into an empty root: Start and End are logged once each, there is no error, 10
// files are held, and every member equals its Debian file, or does so once its option is removed
// if it is a boot program.
TEST_F(PreparationCycleTest, FirstStartWritesTheWholeTree) {
    LogCapture log;
    ASSERT_TRUE(RunCycle(Settings()));
    EXPECT_EQ(log.Count("BINL Inf: Preparation/Maintenance procedures \"Start\"\t**"), 1);
    EXPECT_EQ(log.Count("BINL Inf: Preparation/Maintenance procedures \"End\"\t\t**"), 1);
    EXPECT_EQ(log.Count("BINL Err"), 0);
    EXPECT_EQ(held, 10u);

    for (const Member& m : Members()) {
        SCOPED_TRACE(m.path);
        const std::string written = root.Read(m.path);
        const std::string debian = ReadWhole(m.debianFile);
        ASSERT_FALSE(debian.empty());
        if (!m.bootProgram) {
            EXPECT_EQ(written, debian);
            continue;
        }
        // The listing must show config-file set to pxequilo.cfg/default.
        EXPECT_NE(CommandOutput("pxelinux-options -l '" + root.File(m.path) + "'")
                      .find("-a config-file          'pxequilo.cfg/default'"),
                  std::string::npos);
        // Without its option the program is Debian's, byte for byte.
        temp.Write("program", written);
        // The option is deleted from a copy in the scratch directory; the copy is unlinked
        // afterwards so the emptiness check below still holds.
        ASSERT_EQ(std::system(("pxelinux-options -d config-file '" + temp.File("program") + "' >/dev/null").c_str()), 0);
        EXPECT_TRUE(temp.Read("program") == debian);
        ::unlink(temp.File("program").c_str());
    }
    // Every boot class gets the same F1 bytes and a default menu with a serial console at 115200
    // that includes menu.def, all with CRLF endings.
    for (BootClass c : kBootClasses) {
        SCOPED_TRACE(BootClassName(c));
        EXPECT_EQ(root.Read(MenuDirectory(c) + "/F1"), F1FileBytes());
        EXPECT_EQ(root.Read(MenuDirectory(c) + "/default"),
                  "SERIAL 0 115200\r\nUI vesamenu.c32\r\nINCLUDE pxequilo.cfg/menu.def\r\n");
    }
    EXPECT_FALSE(Exists(root.File("BM/PXEQUILO/EFI64/pxechn.c32"))) << "no EFI chain loader exists";
    EXPECT_TRUE(S_ISDIR(StatOf(root.File("BM/MICROSOFT/EFI32")).st_mode));
    EXPECT_TRUE(S_ISDIR(StatOf(root.File("BM/MICROSOFT/EFI64")).st_mode));
    EXPECT_EQ(root.Read("astamp.dat"), std::string(4, '\0'));
    // Any file left behind in the scratch base, including the test's own copy, would fail this
    // check.
    EXPECT_EQ(CountEntries(temp.path()), 0) << "the private scratch directory is gone";
    // Mode 1 warns about both missing Windows boot managers all the same.
    EXPECT_EQ(log.Count("BINL Warn: Unavailable Boot Manager " + root.File("BM/MICROSOFT/EFI32/bootmgfw.efi")), 1);
    EXPECT_EQ(log.Count("BINL Warn: Unavailable Boot Manager " + root.File("BM/MICROSOFT/EFI64/bootmgfw.efi")), 1);
}

// Damages the tree in four ways after a good cycle: an edited F1, a deleted module, a corrupted
// module and a read-only memdisk. The second cycle must restore the module contents and memdisk's
// mode, keep the edited F1, and leave the boot program, the stamp and another F1 unreplaced, as
// their unchanged inodes show.
TEST_F(PreparationCycleTest, SecondStartRepairsAndLeavesIntactFilesAlone) {
    ASSERT_TRUE(RunCycle(Settings()));
    root.Write("BM/PXEQUILO/BIOS/pxequilo.cfg/F1", "my own help");
    ASSERT_EQ(::unlink(root.File("BM/PXEQUILO/EFI64/vesamenu.c32").c_str()), 0);
    root.Write("BM/PXEQUILO/EFI32/ldlinux.e32", "damaged");
    ASSERT_EQ(::chmod(root.File("BM/PXEQUILO/BIOS/memdisk").c_str(), 0444), 0);
    // Inodes are captured before the second cycle so that replaced files can be told from kept
    // ones.
    const struct stat stamp = StatOf(root.File("astamp.dat"));
    const struct stat program = StatOf(root.File("BM/PXEQUILO/BIOS/pxequilo.0"));
    const struct stat f1 = StatOf(root.File("BM/PXEQUILO/EFI32/pxequilo.cfg/F1"));

    LogCapture log;
    ASSERT_TRUE(RunCycle(Settings()));
    EXPECT_EQ(log.Count("BINL Err"), 0);
    EXPECT_EQ(root.Read("BM/PXEQUILO/BIOS/pxequilo.cfg/F1"), "my own help") << "an edited F1 survives";
    EXPECT_EQ(root.Read("BM/PXEQUILO/EFI64/vesamenu.c32"), ReadWhole("/usr/lib/syslinux/modules/efi64/vesamenu.c32"));
    EXPECT_EQ(root.Read("BM/PXEQUILO/EFI32/ldlinux.e32"), ReadWhole("/usr/lib/syslinux/modules/efi32/ldlinux.e32"));
    // Only the permission bits are compared: 0444 must come back as 0644.
    EXPECT_EQ(StatOf(root.File("BM/PXEQUILO/BIOS/memdisk")).st_mode & 07777, 0644u) << "back to a normal file";
    EXPECT_EQ(StatOf(root.File("BM/PXEQUILO/BIOS/pxequilo.0")).st_ino, program.st_ino)
        << "a boot program as shipped is left in place";
    EXPECT_EQ(StatOf(root.File("astamp.dat")).st_ino, stamp.st_ino) << "an equal stamp is not rewritten";
    EXPECT_EQ(StatOf(root.File("BM/PXEQUILO/EFI32/pxequilo.cfg/F1")).st_ino, f1.st_ino) << "F1 is not rewritten";
}

// TFTP off, a mode-2 boot file list under mode 1, and no scratch base are each reported with their
// own ABORT line in one run, while the computer name passes. The menus and directories are still
// made, but no Start line, boot program, stamp or held file appears.
TEST_F(PreparationCycleTest, FailedPreconditionsAbortAfterTheTreeIsMade) {
    CycleSettings settings = Settings();
    settings.services = kMaskDhcp | kMaskBinl;
    settings.bootFileText = ComposeBootFileList(2);
    settings.temporaryBase.clear();
    LogCapture log;
    EXPECT_FALSE(RunCycle(settings));
    EXPECT_EQ(log.Count("BINL Err: ABORT, Quilo's TFTP service is Off"), 1);
    EXPECT_EQ(log.Count("BINL Err: ABORT, DHCP \"Boot File\" is not correct"), 1);
    EXPECT_EQ(log.Count("BINL Err: ABORT, Couldn't get TEMP/TMP environment variable"), 1);
    EXPECT_EQ(log.Count("BINL Err: ABORT, Couldn't get Quilo's computer name"), 0);
    EXPECT_EQ(log.Count("\"Start\""), 0);
    for (BootClass c : kBootClasses) {
        EXPECT_EQ(root.Read(MenuDirectory(c) + "/F1"), F1FileBytes());
    }
    EXPECT_TRUE(Exists(root.File("BM/MICROSOFT/EFI64")));
    EXPECT_FALSE(Exists(root.File("BM/PXEQUILO/BIOS/pxequilo.0"))) << "an aborted cycle writes no boot program";
    EXPECT_FALSE(Exists(root.File("astamp.dat")));
    EXPECT_EQ(held, 0u);

    // Each remaining precondition is then failed alone, starting from fresh settings.
    settings = Settings();
    settings.computerName.clear();
    LogCapture second;
    EXPECT_FALSE(RunCycle(settings));
    EXPECT_EQ(second.Count("BINL Err: ABORT, Couldn't get Quilo's computer name"), 1);
    // A temporary directory that does not exist is as good as none.
    settings = Settings();
    settings.temporaryBase = temp.File("missing") + "/";
    LogCapture third;
    EXPECT_FALSE(RunCycle(settings));
    EXPECT_EQ(third.Count("BINL Err: ABORT, Couldn't get TEMP/TMP environment variable"), 1);
}

// A missing root stops at a single error; a regular file named BM blocks the directory tree; a
// directory standing where an F1 file goes blocks the F1 step.
TEST_F(PreparationCycleTest, RootAndTreeFailures) {
    CycleSettings settings = Settings();
    settings.root = root.File("missing");
    LogCapture missingRoot;
    EXPECT_FALSE(RunCycle(settings));
    EXPECT_EQ(missingRoot.Count("BINL Err: ABORT, Cannot access TFTP root " + root.File("missing")), 1);
    EXPECT_EQ(missingRoot.Count("BINL Err"), 1) << "nothing is tried below a missing root";

    root.Write("BM", "a file where the tree goes");
    LogCapture noTree;
    EXPECT_FALSE(RunCycle(Settings()));
    EXPECT_EQ(noTree.Count("BINL Err: Creating " + root.File("BM")), 1);
    EXPECT_EQ(noTree.Count("BINL Err: ABORT, Couldn't create BM directories"), 1);

    ASSERT_EQ(::unlink(root.File("BM").c_str()), 0);
    // The extra child keeps F1 a non-empty directory.
    ASSERT_TRUE(MakeDirectories(root.path(), "BM/PXEQUILO/EFI32/pxequilo.cfg/F1/x"));
    LogCapture noF1;
    EXPECT_FALSE(RunCycle(Settings()));
    EXPECT_EQ(noF1.Count("BINL Err: ABORT, Couldn't create PXEQUILO F1 files"), 1);
}

// An extraction failure must remove the stamp, leave the running-cycle counter at 0 and leave the
// scratch directory empty.
TEST_F(PreparationCycleTest, AbortAfterTheStampRemovesIt) {
    // A directory that cannot be replaced stands where a boot program goes.
    ASSERT_TRUE(MakeDirectories(root.path(), "BM/PXEQUILO/BIOS/memdisk/x"));
    LogCapture log;
    EXPECT_FALSE(RunCycle(Settings()));
    EXPECT_EQ(log.Count("BINL Err: ABORT, Couldn't create BM components"), 1);
    EXPECT_EQ(log.Count("BINL Err: Extracting BM components"), 1);
    EXPECT_FALSE(Exists(root.File("astamp.dat"))) << "the next start must rebuild the menus";
    EXPECT_EQ(BinlCyclesRunning().load(), 0);
    EXPECT_EQ(CountEntries(temp.path()), 0);
}

// An empty archive aborts the components step outright; an archive lacking pxequilo.0 extracts
// what it has, then aborts when the program cannot be accessed.
TEST_F(PreparationCycleTest, UnreadableComponentsAbort) {
    CycleSettings settings = Settings();
    settings.components = {};
    LogCapture log;
    EXPECT_FALSE(RunCycle(settings));
    EXPECT_EQ(log.Count("BINL Err: ABORT, Couldn't create BM components"), 1);

    // An archive that lacks a boot program to hold.
    const std::vector<uint8_t> partial =
        Write7zArchive({{"BM/PXEQUILO/BIOS/ldlinux.c32", "module"}, {"Quilo1.tmp", "not for the root"}},
                       SevenZipCoder::Lzma);
    // Paired with an empty manifest.
    settings.components = partial;
    settings.componentsManifest = {};
    LogCapture missing;
    EXPECT_FALSE(RunCycle(settings));
    EXPECT_EQ(missing.Count("BINL Err: ABORT, Couldn't access " + root.File("BM/PXEQUILO/BIOS/pxequilo.0")), 1);
    EXPECT_EQ(missing.Count("BINL Err: Extracting BM components"), 1);
    // Present members are still written before the missing program is reported.
    EXPECT_EQ(root.Read("BM/PXEQUILO/BIOS/ldlinux.c32"), "module");
    // Quilo1.tmp sits outside BM in the archive and must not reach the root.
    EXPECT_FALSE(Exists(root.File("Quilo1.tmp"))) << "only members below BM go to the root";
}

// The callback is polled during the cycle: it observes one running cycle each time, and it returns
// true for calls 1 and 2 and false on call 3. Run then fails, the counter drops to 0, End is never
// logged and the stamp is removed.
TEST_F(PreparationCycleTest, DhcpWaitsForTheCycleAndStopEndsItEarly) {
    int calls = 0;
    int cyclesSeen = 0;
    LogCapture log;
    EXPECT_FALSE(RunCycle(Settings(), [&] {
        cyclesSeen = BinlCyclesRunning().load();
        return ++calls < 3;  // stopped after the stamp was written
    }));
    EXPECT_EQ(cyclesSeen, 1) << "DHCP drops requests while the cycle runs";
    EXPECT_EQ(BinlCyclesRunning().load(), 0);
    EXPECT_EQ(log.Count("\"End\""), 0);
    EXPECT_FALSE(Exists(root.File("astamp.dat")));
}

// Publishing after a cycle marks each slot whose file the cycle wrote: exists becomes 1 and size
// becomes the length in 512-byte blocks, rounded up, so a 42000-byte program gives (42000 + 511) /
// 512 = 83.
TEST_F(PreparationCycleTest, MarksTheBootFilesForEveryPublishedTable) {
    ASSERT_TRUE(RunCycle(Settings()));
    auto settings = std::make_shared<DhcpSettings>();
    settings->bootFileText = ComposeBootFileList(1);
    // The list must be parsed into bootFiles before it is published.
    ASSERT_EQ(parseBootFileList(settings->bootFileText, settings->bootFiles), BootListResult::kOk);
    // Published after the cycle, as a console edit or a DHCP restart does.
    PublishDhcpSettings(settings);
    auto published = CurrentDhcpSettings();
    const size_t biosSize = StatOf(root.File("BM/PXEQUILO/BIOS/pxequilo.0")).st_size;
    const size_t efiSize = StatOf(root.File("BM/PXEQUILO/EFI64/pxequilo.efi")).st_size;
    EXPECT_EQ(published->bootFiles.slots[kArchIntelX86Pc].exists, 1u);
    EXPECT_EQ(published->bootFiles.slots[kArchIntelX86Pc].size, (biosSize + 511) / 512);
    EXPECT_EQ(published->bootFiles.slots[kArchEfiIa32].exists, 1u);
    EXPECT_EQ(published->bootFiles.slots[kArchEfiX8664].size, (efiSize + 511) / 512);
    EXPECT_EQ(published->bootFiles.slots[kArchEfiBc].exists, 1u);

    // A table naming other files takes no mark.
    auto mode2 = std::make_shared<DhcpSettings>();
    ASSERT_EQ(parseBootFileList(ComposeBootFileList(2), mode2->bootFiles), BootListResult::kOk);
    // Replacing the settings marks as well: the BIOS slot stays marked, but the EFI64 slot, which
    // names bootmgfw.efi, does not.
    ReplaceDhcpSettings(mode2);
    published = CurrentDhcpSettings();
    EXPECT_EQ(published->bootFiles.slots[kArchIntelX86Pc].exists, 1u);
    EXPECT_EQ(published->bootFiles.slots[kArchEfiX8664].exists, 0u) << "bootmgfw.efi was never found";
}

// Mode 2 still succeeds without the Windows boot managers, logging two warnings; its table marks
// the BIOS slot and leaves every EFI slot unmarked.
TEST_F(PreparationCycleTest, ModeTwoWithoutWindowsBootManagers) {
    CycleSettings settings = Settings();
    settings.bootManagerMode = 2;
    settings.bootFileText = ComposeBootFileList(2);
    LogCapture log;
    ASSERT_TRUE(RunCycle(settings));
    EXPECT_EQ(log.Count("BINL Warn: Unavailable Boot Manager"), 2);
    auto table = std::make_shared<DhcpSettings>();
    ASSERT_EQ(parseBootFileList(settings.bootFileText, table->bootFiles), BootListResult::kOk);
    PublishDhcpSettings(table);
    const auto& slots = CurrentDhcpSettings()->bootFiles.slots;
    EXPECT_EQ(slots[kArchIntelX86Pc].exists, 1u) << "BIOS clients are served";
    for (int arch : {kArchEfiIa32, kArchEfiBc, kArchEfiX8664}) EXPECT_EQ(slots[arch].exists, 0u) << arch;
}

}  // namespace
}  // namespace quilo::binl
