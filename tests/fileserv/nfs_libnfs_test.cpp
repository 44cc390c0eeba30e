// The libnfs library against the running service in a private network
// namespace: every changing operation a client makes, checked on the disk,
// and refused at security level 1 while reads still work.
#if __has_include(<nfsc/libnfs.h>)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/service_table.h"
#include "core/settings.h"
#include "fileserv/nfs_service.h"
#include "platform/mode_store.h"
#include "platform/unique_fd.h"
#include "rpc_test_client.h"
#include "testkit/test_environment.h"

namespace quilo::fileserv {
namespace {

using namespace test;
using quilo::test::TempDir;
using quilo::test::WaitUntil;

class LibnfsTest : public ::testing::TestWithParam<int> {
protected:
    // The export is named /srv and holds only dir/keep.txt; the context is mounted here so each
    // test starts on a live mount, and TearDown destroys it before stopping the service.
    void SetUp() override {
        if (!quilo::test::EnterPrivateNetworkNamespace()) GTEST_SKIP() << "needs root for a network namespace";
        quilo::test::ResetProcessSettings();
        UpdateSettings([&](SettingsImage& s) {
            CopySettingText(s.NFS_RootDir, root_.path().c_str());
            CopySettingText(s.NFS_ExportName, "/srv");
            s.NFS_SecurityLevel = GetParam();
        });
        std::filesystem::create_directories(root_.File("dir"));
        root_.Write("dir/keep.txt", "keep me\n");
        SetServiceEntry(kNfs, NfsServiceThread);
        SetNfsProgramFactory(nullptr);
        ASSERT_TRUE(StartService(kNfs));
        ASSERT_TRUE(WaitUntil([] { return TcpCall(111, Call(1, 100000, 2, 0)).has_value(); }, 10000));
        nfs_ = nfs_init_context();
        ASSERT_NE(nfs_, nullptr);
        ASSERT_EQ(nfs_mount(nfs_, "127.0.0.1", "/srv"), 0) << nfs_get_error(nfs_);
    }
    void TearDown() override {
        if (nfs_) nfs_destroy_context(nfs_);
        if (ServiceRunning(kNfs)) StopServices(true);
    }
    // Every level other than 1 is expected to accept changes.
    bool Writable() const { return GetParam() != 1; }
    // symlink_status does not follow links, so a link made over NFS counts as present even when
    // its target is absent.
    bool Exists(const std::string& name) const { return std::filesystem::exists(std::filesystem::symlink_status(root_.File(name))); }

    TempDir root_;
    nfs_context* nfs_ = nullptr;
};

TEST_P(LibnfsTest, ChangesReachTheDiskOnlyAboveLevelOne) {
    const bool w = Writable();
    // Each changing call must succeed exactly when the level allows writes, and its effect is
    // checked on the disk as well as through the return value.
    EXPECT_EQ(nfs_mkdir(nfs_, "/dir/sub") == 0, w) << nfs_get_error(nfs_);
    EXPECT_EQ(Exists("dir/sub"), w);

    nfsfh* fh = nullptr;
    // O_EXCL makes this an exclusive create, so the second try on the same name must fail without
    // touching the data written first.
    const int made = nfs_create(nfs_, "/dir/new.txt", O_CREAT | O_EXCL | O_WRONLY, 0640, &fh);
    EXPECT_EQ(made == 0, w) << nfs_get_error(nfs_);
    if (made == 0) {
        char text[] = "written over nfs\n";
        EXPECT_EQ(nfs_write(nfs_, fh, sizeof text - 1, text), static_cast<int>(sizeof text - 1));
        nfs_close(nfs_, fh);
        EXPECT_EQ(root_.Read("dir/new.txt"), "written over nfs\n");
        // An exclusive create of an existing file fails and keeps it.
        EXPECT_NE(nfs_create(nfs_, "/dir/new.txt", O_CREAT | O_EXCL | O_WRONLY, 0640, &fh), 0);
        EXPECT_EQ(root_.Read("dir/new.txt"), "written over nfs\n");
    }
    EXPECT_EQ(Exists("dir/new.txt"), w);
    fh = nullptr;
    const int plain = nfs_creat(nfs_, "/dir/plain.txt", 0644, &fh);
    EXPECT_EQ(plain == 0, w);
    if (plain == 0) nfs_close(nfs_, fh);

    EXPECT_EQ(nfs_rename(nfs_, "/dir/keep.txt", "/dir/moved.txt") == 0, w);
    EXPECT_EQ(Exists("dir/moved.txt"), w);
    // At level 1 the rename is refused, so later steps work on the original name.
    const std::string kept = w ? "dir/moved.txt" : "dir/keep.txt";

    // Links are expected only where writes are allowed and the root's file system supports the
    // mode store; otherwise the call must fail.
    const bool links = w && RootSupportsModeStore(root_.path());
    EXPECT_EQ(nfs_symlink(nfs_, "moved.txt", "/dir/link") == 0, links) << nfs_get_error(nfs_);
    if (links) {
        char target[64] = {};
        EXPECT_EQ(nfs_readlink(nfs_, "/dir/link", target, sizeof target), 0);
        EXPECT_STREQ(target, "moved.txt");
        struct nfs_stat_64 st {};
        EXPECT_EQ(nfs_lstat64(nfs_, "/dir/link", &st), 0);
        EXPECT_TRUE(S_ISLNK(st.nfs_mode));
    }

    // Only permission bits are compared, since nfs_mode also carries the file type.
    EXPECT_EQ(nfs_chmod(nfs_, ("/" + kept).c_str(), 0600) == 0, w);
    if (w) {
        struct nfs_stat_64 st {};
        EXPECT_EQ(nfs_stat64(nfs_, ("/" + kept).c_str(), &st), 0);
        EXPECT_EQ(st.nfs_mode & 07777, 0600u);
    }
    // Truncating to 4 leaves "keep" of "keep me\n"; at level 1 the whole text must remain.
    EXPECT_EQ(nfs_truncate(nfs_, ("/" + kept).c_str(), 4) == 0, w);
    EXPECT_EQ(root_.Read(kept), w ? "keep" : "keep me\n");
    // The second timeval is the modification time, so an mtime of 2000 on disk shows the call took
    // effect.
    timeval times[2] = {{1000, 0}, {2000, 0}};
    EXPECT_EQ(nfs_utimes(nfs_, ("/" + kept).c_str(), times) == 0, w);
    struct stat info;
    ASSERT_EQ(::stat(root_.File(kept).c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime == 2000, w);

    // After the unlink the file exists only if the level refused it; dir/sub is absent at both
    // levels, never made at level 1 and removed at level 2.
    EXPECT_EQ(nfs_unlink(nfs_, ("/" + kept).c_str()) == 0, w);
    EXPECT_EQ(Exists(kept), !w);
    EXPECT_EQ(nfs_rmdir(nfs_, "/dir/sub") == 0, w);
    EXPECT_FALSE(Exists("dir/sub"));

    // Reading works at every level.
    root_.Write("dir/read.txt", "readable");
    // The file is written straight to disk; an 8-byte read into a zeroed 32-byte buffer leaves it
    // NUL-terminated for the string compare.
    fh = nullptr;
    ASSERT_EQ(nfs_open(nfs_, "/dir/read.txt", O_RDONLY, &fh), 0) << nfs_get_error(nfs_);
    char buffer[32] = {};
    EXPECT_EQ(nfs_read(nfs_, fh, sizeof buffer, buffer), 8);
    EXPECT_STREQ(buffer, "readable");
    nfs_close(nfs_, fh);
}

INSTANTIATE_TEST_SUITE_P(SecurityLevel, LibnfsTest, ::testing::Values(1, 2));

}  // namespace
}  // namespace quilo::fileserv
#endif
