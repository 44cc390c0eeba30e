/*
 * Checks that paths open only beneath a root directory, and that any path or symbolic link leading
 * outside it is refused. The fixture builds a small tree with links in a temporary directory and
 * removes it after each test. Every test runs twice, once with ForceComponentWalk(false) and once
 * with it true, so the two ways of opening, named Openat2 and ComponentWalk, must give the same
 * answers.
 */
#include "platform/confined_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace quilo {
namespace {

// root/           served
//   a/file.txt    "inside"
//   a/up -> ..    link that stays inside
//   out -> /etc   link that leaves
//   deep/x -> ../../secret
// secret          beside the root, never reachable
class ConfinedOpenTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ForceComponentWalk(GetParam());
        // The process id keeps concurrent runs apart, and remove_all clears anything left by a run
        // that did not tear down.
        base_ = fs::temp_directory_path() / ("confined-" + std::to_string(::getpid()));
        fs::remove_all(base_);
        root_ = (base_ / "root").string();
        fs::create_directories(base_ / "root/a");
        fs::create_directories(base_ / "root/deep");
        std::ofstream(base_ / "root/a/file.txt") << "inside";
        std::ofstream(base_ / "secret") << "secret";
        fs::create_directory_symlink("..", base_ / "root/a/up");
        fs::create_directory_symlink("/etc", base_ / "root/out");
        fs::create_symlink("../../secret", base_ / "root/deep/x");
    }
    void TearDown() override {
        // Setting the walk back to false keeps this test's choice out of later tests.
        ForceComponentWalk(false);
        fs::remove_all(base_);
    }
    fs::path base_;
    std::string root_;
};

TEST_P(ConfinedOpenTest, OpensOnlyBeneathTheRoot) {
    struct Case {
        const char* name;
        bool opens;
    } cases[] = {
        {"a/file.txt", true},
        {"/a//./file.txt", true},
        {"../secret", false},
        {"a/../../secret", false},
        {"out/passwd", false},
        {"deep/x", false},
        {"/etc/passwd", false},
        {"a/missing.txt", false},
    };
    // A leading slash and repeated or "." components are read relative to the root, and each
    // refused or missing path yields an invalid descriptor.
    for (const Case& c : cases) {
        UniqueFd fd = OpenBeneath(root_, c.name, O_RDONLY);
        EXPECT_EQ(fd.valid(), c.opens) << c.name;
    }
}

TEST_P(ConfinedOpenTest, RegularFilesOnly) {
    struct stat st{};
    UniqueFd fd = OpenRegularBeneath(root_, "a/file.txt", O_RDONLY, 0644, &st);
    ASSERT_TRUE(fd.valid());
    // The stat result comes from the opened file, and "inside" is 6 bytes long.
    EXPECT_EQ(st.st_size, 6);
    // A directory is refused, with errno left as EISDIR.
    EXPECT_FALSE(OpenRegularBeneath(root_, "a", O_RDONLY).valid());
    EXPECT_EQ(errno, EISDIR);
}

TEST_P(ConfinedOpenTest, CreatesBeneathAndRefusesOutside) {
    UniqueFd fd = OpenRegularBeneath(root_, "a/new.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd.valid());
    EXPECT_TRUE(fs::exists(base_ / "root/a/new.bin"));
    // Creating through the link to /etc must fail, and the next check confirms that nothing was
    // made there.
    EXPECT_FALSE(OpenBeneath(root_, "out/quilo-should-not-exist", O_WRONLY | O_CREAT, 0600).valid());
    EXPECT_FALSE(fs::exists("/etc/quilo-should-not-exist"));
}

TEST_P(ConfinedOpenTest, ParentAndLeaf) {
    std::string leaf;
    // The directory holding the last component is opened, and that component is returned in leaf
    // for use with the *at calls.
    UniqueFd dir = OpenParentBeneath(root_, "a/file.txt", leaf);
    ASSERT_TRUE(dir.valid());
    EXPECT_EQ(leaf, "file.txt");
    EXPECT_EQ(::faccessat(dir.get(), leaf.c_str(), R_OK, AT_SYMLINK_NOFOLLOW), 0);
    // A last component of "..", an empty path, or a parent reached through a link that leaves the
    // root all give an invalid descriptor.
    EXPECT_FALSE(OpenParentBeneath(root_, "a/..", leaf).valid());
    EXPECT_FALSE(OpenParentBeneath(root_, "", leaf).valid());
    EXPECT_FALSE(OpenParentBeneath(root_, "out/passwd", leaf).valid());
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, ConfinedOpenTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
}  // namespace quilo
