// The per-file mode word in the "user.quilo.pfa" attribute.
#include "platform/mode_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/unique_fd.h"
#include "testkit/test_environment.h"

namespace quilo {
namespace {

// Each test gets a fresh temporary directory holding a one-byte file f and a read-only descriptor
// on it, through which every attribute call in these tests goes.
class ModeStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.Write("f", "x");
        fd = UniqueFd(::open(dir.File("f").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        // The check runs on the directory, and a file system without user attributes skips the
        // test rather than failing it, since every assertion needs them.
        if (!RootSupportsModeStore(dir.path())) GTEST_SKIP() << "no user attributes on the temporary directory";
    }
    test::TempDir dir;
    UniqueFd fd;
};

TEST_F(ModeStoreTest, SetModeKeepsTheHighBitsAndTheHostMode) {
    struct stat before {};
    ::fstat(fd.get(), &before);
    EXPECT_FALSE(ReadStoredMode(fd.get()));
    ASSERT_TRUE(SetStoredModeAndLink(fd.get(), 0777, true));
    // 0777 is 0x1FF, and the link flag sets the top bit 0x8000, giving 0x81FF.
    EXPECT_EQ(ReadModeWord(fd.get()), 0x81FF);
    // Setting a mode alone replaces the low bits but keeps the link bit of the word already there,
    // as the next checks show.
    ASSERT_TRUE(SetStoredMode(fd.get(), 04755));
    EXPECT_EQ(ReadModeWord(fd.get()), 0x8000 | 04755);
    auto stored = ReadStoredMode(fd.get());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->mode, 04755);
    EXPECT_TRUE(stored->link);
    // 65535 and above leave the word alone.
    EXPECT_TRUE(SetStoredMode(fd.get(), 65535));
    EXPECT_EQ(ReadModeWord(fd.get()), 0x8000 | 04755);
    struct stat after {};
    ::fstat(fd.get(), &after);
    // Only the attribute changed: the host's own permission bits match those read before any call.
    EXPECT_EQ(before.st_mode, after.st_mode);
}

TEST_F(ModeStoreTest, TheWordIsTwoLittleEndianBytesAndOtherLengthsCountAsNone) {
    ASSERT_TRUE(SetStoredMode(fd.get(), 0x1A4));
    uint8_t bytes[4] = {};
    // The buffer is larger than the word so that the returned length proves exactly two bytes were
    // stored: 0x1A4 gives 0xA4, then 0x01.
    ASSERT_EQ(::fgetxattr(fd.get(), kModeAttributeName, bytes, sizeof bytes), 2);
    EXPECT_EQ(bytes[0], 0xA4);
    EXPECT_EQ(bytes[1], 0x01);
    const uint8_t three[3] = {1, 2, 3};
    ASSERT_EQ(::fsetxattr(fd.get(), kModeAttributeName, three, sizeof three, 0), 0);
    EXPECT_FALSE(ReadModeWord(fd.get()));
    // A word that cannot be read counts as 0 when a mode is set.
    ASSERT_TRUE(SetStoredMode(fd.get(), 0644));
    // 0x1A4 and 0644 are the same number, so this second set shows recovery from the bad length,
    // with no link bit carried over.
    EXPECT_EQ(ReadModeWord(fd.get()), 0644);
}

TEST_F(ModeStoreTest, TheWordFollowsARename) {
    ASSERT_TRUE(SetStoredMode(fd.get(), 0700));
    ASSERT_EQ(::rename(dir.File("f").c_str(), dir.File("g").c_str()), 0);
    UniqueFd moved(::open(dir.File("g").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(ReadModeWord(moved.get()), 0700);
}

// A stored 0751 wins over the host's 0644. With no stored word, or the zero one in the second
// case, the host mode is shown without its type, set-ID and sticky bits: 0104755 becomes 0755 and
// 0041777 becomes 0777.
TEST(ModeStoreShown, StoredWordElseTheHostBitsWithoutSpecialOnes) {
    EXPECT_EQ(ShownMode(StoredMode{0751, false}, 0100644), 0751);
    EXPECT_EQ(ShownMode(StoredMode{0, false}, 0104755), 0755);
    EXPECT_EQ(ShownMode(std::nullopt, 0041777), 0777);
}

// A file system that refuses user attributes: ramfs, mounted in a private
// mount namespace of a child process so that nothing outside sees it.
TEST(ModeStoreRamfs, RefusedAttributesFailTheSupportTestAndTheWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    test::TempDir dir;
    const std::string mountPoint = dir.File("ram");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    pid_t child = ::fork();
    // The child leaves only through _exit, so it never runs the parent's copied test state on the
    // way out. Codes 10 to 13 mean setup could not be done, and 1 to 3 name the check that failed.
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
        // Marking every mount private keeps the ramfs mount below from reaching the parent's
        // namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
        if (::mount("ramfs", mountPoint.c_str(), "ramfs", 0, nullptr) != 0) ::_exit(12);
        const std::string file = mountPoint + "/f";
        UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!fd) ::_exit(13);
        if (RootSupportsModeStore(mountPoint)) ::_exit(1);
        if (SetStoredMode(fd.get(), 0755)) ::_exit(2);
        if (ReadStoredMode(fd.get())) ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Setup codes become a skip, so only codes 1 to 3, or an abnormal exit, fail the test.
    if (WEXITSTATUS(status) >= 10) GTEST_SKIP() << "no private ramfs mount here: " << WEXITSTATUS(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quilo
