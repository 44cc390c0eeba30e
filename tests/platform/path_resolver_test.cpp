/*
 * Checks that names are resolved below a temporary root with each component matched regardless of
 * case, backslashes taken as separators and, when confined, no result outside the root. The
 * fixture builds a small tree with links pointing inside and outside it, and a wrapper makes
 * confinement the default.
 */
#include "platform/path_resolver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit/test_environment.h"

namespace quilo {
namespace {

class PathResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(root_.File("Boot").c_str(), 0755);
        ::mkdir(root_.File("Boot/EFI").c_str(), 0755);
        root_.Write("Boot/EFI/BCD", "bcd");
        root_.Write("Boot/bcd", "lower");  // an exact match wins over a case-blind one
        outside_.Write("secret", "s");
        ::symlink(outside_.File("secret").c_str(), root_.File("escape").c_str());
        ::symlink(outside_.path().c_str(), root_.File("outdir").c_str());
        ::symlink("Boot/EFI/BCD", root_.File("inside").c_str());
    }
    std::optional<std::string> Resolve(const std::string& name, RootConfinement c = RootConfinement::Confined) {
        return ResolveBelowRoot(root_.path(), name, c);
    }
    test::TempDir root_, outside_;
};

TEST_F(PathResolverTest, FindsFilesWhateverTheCaseAndSeparator) {
    // An existing component takes the case found on disk, while a missing one keeps the spelling
    // given. Repeated separators and . steps drop out, and a link inside the root comes back as
    // the link's own path.
    const std::pair<const char*, const char*> cases[] = {
        {"boot/efi/bcd", "/Boot/EFI/BCD"}, {"\\BOOT\\efi\\Bcd", "/Boot/EFI/BCD"}, {"Boot/bcd", "/Boot/bcd"},
        {"//Boot\\\\./EFI/BCD", "/Boot/EFI/BCD"}, {"/boot/new.bin", "/Boot/new.bin"}, {"inside", "/inside"},
        {"nodir/x", "/nodir/x"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(Resolve(name), root_.path() + expected) << name;
}

TEST_F(PathResolverTest, ConfinedNamesNeverLeaveTheRoot) {
    // Parent steps past the root give no result, and neither do links whose targets lie outside,
    // even when reached through a directory link.
    for (const char* name : {"..", "../x", "Boot/../../x", "Boot\\..\\..\\x", "escape", "outdir/secret",
                             "OUTDIR/new"})
        EXPECT_EQ(Resolve(name), std::nullopt) << name;
    ::symlink("/nonexistent/target", root_.File("dangling").c_str());
    EXPECT_EQ(Resolve("dangling"), std::nullopt);
    EXPECT_EQ(Resolve("/etc/passwd"), root_.path() + "/etc/passwd") << "an absolute name stays below the root";
}

TEST_F(PathResolverTest, UnconfinedNamesKeepParentSteps) {
    // When unconfined, .. is kept literally instead of being resolved.
    EXPECT_EQ(Resolve("Boot/../escape", RootConfinement::Unconfined), root_.path() + "/Boot/../escape");
    EXPECT_TRUE(PathStaysBelowRoot(root_.path(), root_.File("Boot/new")));
    EXPECT_FALSE(PathStaysBelowRoot(root_.path(), root_.File("outdir/new")));
}

}  // namespace
}  // namespace quilo
