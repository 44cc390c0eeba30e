/*
 * Tests the BINL boot-tree helpers: the fixed F1 help screen bytes, MakePathWithFile's directory
 * creation, its write modes, its refusal of paths that leave the root or exceed the length limit,
 * and the asset stamp file that is rewritten only when the stored value differs. Failures are
 * checked through the log line each helper writes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "binl/boot_tree.h"
#include "testkit/dhcp_testkit.h"
#include "testkit/test_environment.h"

namespace quilo::binl {
namespace {

using test::LogCapture;
using test::TempDir;

TEST(F1File, ByteLayout) {
    // Written out byte by byte, independently of how the program builds it.
    std::string expected;
    // The text is compared as a whole, so any byte out of place fails, including the two leading
    // bytes and the CRLF line ends.
    expected += '\x19';
    expected += '\x0C';
    expected += "\x0F" "09F1             \x0F" "0fWelcome to Quilo multi-OS PXE Boot/Install Menu !\x0F" "07"
                "              \r\n";
    expected += "\r\n";
    expected += "This menu is automatically generated and maintained by \x0F" "0eQuilo\x0F" "07 PXE server.\r\n";
    expected += "It allows the network boot/install of several Windows/Linux OSs and tools.\r\n";
    expected += "It can be easily customized to meet your production requirements.\r\n";
    expected += "\r\n\r\n";
    expected += "More information at \x0F" "0fhttps://quilo-pxe.org\x0F" "07\r\n";
    expected += "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n";
    expected += "  Press ESC to return to the boot/install menu";
    EXPECT_EQ(F1FileBytes(), expected);
}

TEST(MakePathWithFile, CreatesDirectoriesAndKeepsAnExistingFile) {
    TempDir root;
    // Both kinds of separator, and a trailing one, are accepted in the directory argument.
    ASSERT_TRUE(MakePathWithFile(root.path(), "A\\B/C\\", "note", std::string_view("first")));
    EXPECT_EQ(root.Read("A/B/C/note"), "first");
    // Create only when missing: an existing file is success and stays.
    EXPECT_TRUE(MakePathWithFile(root.path(), "A/B/C", "note", std::string_view("second")));
    EXPECT_EQ(root.Read("A/B/C/note"), "first");
    // kReplace overwrites the existing file, where the default mode kept it.
    EXPECT_TRUE(MakePathWithFile(root.path(), "A/B/C", "note", std::string_view("third"), WriteMode::kReplace));
    EXPECT_EQ(root.Read("A/B/C/note"), "third");
    // No name or no text: only the directories.
    EXPECT_TRUE(MakePathWithFile(root.path(), "A/D"));
    struct stat info {};
    EXPECT_EQ(::stat(root.File("A/D").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST(MakePathWithFile, FailuresNameThePathReached) {
    TempDir root;
    root.Write("plain", "x");
    // A link to / inside the root must not let creation continue outside it.
    ASSERT_EQ(::symlink("/", root.File("escape").c_str()), 0);
    const struct {
        const char* directory;
        std::string shown;
    } cases[] = {
        {"plain/sub", root.File("plain")},       // a file stands where a directory must be
        {"escape/tmp", root.File("escape")},     // a link never leads out of the root
        {"../outside", root.File("..")},         // nor does ".."
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        LogCapture log;
        EXPECT_FALSE(MakePathWithFile(root.path(), c.directory, "f", std::string_view("x")));
        // The error names the path component where creation stopped, not the full target.
        EXPECT_EQ(log.Count("BINL Err: Creating " + c.shown), 1);
    }
    // The whole path, terminator included, must fit in 260 bytes.
    const std::string longName(260 - root.path().size() - 1, 'a');
    LogCapture log;
    EXPECT_FALSE(MakePathWithFile(root.path(), longName));
    EXPECT_EQ(log.Count("BINL Err: Creating " + root.File(longName)), 1);
    EXPECT_TRUE(MakePathWithFile(root.path(), longName.substr(1)));
}

TEST(AssetStamp, WrittenOnlyWhenItDiffers) {
    TempDir root;
    // With no stamp file, no value is read.
    EXPECT_FALSE(ReadStoredStamp(root.path()));
    // True means the stamp differed and was written. It is stored little-endian.
    EXPECT_TRUE(CheckStamp(root.path(), 0x11223344u));
    EXPECT_EQ(root.Read("astamp.dat"), std::string("\x44\x33\x22\x11", 4));
    struct stat before {};
    ASSERT_EQ(::stat(root.File("astamp.dat").c_str(), &before), 0);
    EXPECT_FALSE(CheckStamp(root.path(), 0x11223344u));
    struct stat after {};
    ASSERT_EQ(::stat(root.File("astamp.dat").c_str(), &after), 0);
    // An unchanged inode is the test's evidence that the file was not recreated.
    EXPECT_EQ(before.st_ino, after.st_ino) << "an equal stamp is not rewritten";

    // A file shorter than four bytes does not count as a stamp, so it is rewritten at full size.
    root.Write("astamp.dat", "\x44\x33");  // shorter than a stamp
    EXPECT_TRUE(CheckStamp(root.path(), 0x11223344u));
    EXPECT_EQ(root.Read("astamp.dat").size(), 4u);
}

TEST(AssetStamp, UnwritableStampIsReportedAndCountsAsStale) {
    TempDir root;
    ASSERT_EQ(::mkdir(root.File("astamp.dat").c_str(), 0755), 0);
    // Writing the stamp fails here. CheckStamp still returns true, treating the stamp as stale,
    // and logs the error once.
    ASSERT_EQ(::mkdir(root.File("astamp.dat/x").c_str(), 0755), 0);  // a non-empty directory cannot be replaced
    LogCapture log;
    EXPECT_TRUE(CheckStamp(root.path(), 5));
    EXPECT_EQ(log.Count("BINL Err: Writing to " + root.File("astamp.dat")), 1);
}

}  // namespace
}  // namespace quilo::binl
