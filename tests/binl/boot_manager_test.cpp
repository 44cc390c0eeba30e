/*
 * Exercises InspectBootManager and MaintainBootManager on the EFI64 boot manager and its .org
 * original inside a temporary root. The fixtures are built PE images that differ in version and in
 * whether they still carry the MUI resource. Each test places a layout of current and original
 * files with a mode, runs maintenance in mode 1, 2 or 3, and then checks file contents, permission
 * bits, the logged warning and the return value.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

#include "binl/boot_manager.h"
#include "testkit/dhcp_testkit.h"
#include "testkit/pe_fixture.h"
#include "testkit/test_environment.h"

namespace quilo::binl {
namespace {

using test::BuildPeFixture;
using test::LogCapture;
using test::PeFixtureSpec;
using test::TempDir;

constexpr uint64_t kOld = 0x000A000000004000ull;  // 10.0.0.16384
constexpr uint64_t kNew = 0x000A000058BB0001ull;  // 10.0.22715.1

// The second flag keeps the MUI resource. The third flag gives the image a version resource, as
// the zero-version check below shows.
std::string Intact(uint64_t version) { return BuildPeFixture({version, true, true}); }
// What the menu restyling leaves: the "MUI" resource is gone.
std::string Restyled(uint64_t version) { return BuildPeFixture({version, false, true}); }

// An empty optional means that file is not placed at all. curMode applies only to the current
// file.
struct Layout {
    std::optional<std::string> cur;
    std::optional<std::string> org;
    mode_t curMode = 0644;
};

class BootManagerTest : public ::testing::Test {
protected:
    void Place(const Layout& layout) {
        // The directory is always created, even when neither file is placed.
        ASSERT_TRUE(MakeDirectories(root.path(), "BM/MICROSOFT/EFI64"));
        if (layout.cur) {
            root.Write(kCur, *layout.cur);
            ASSERT_EQ(::chmod(root.File(kCur).c_str(), layout.curMode), 0);
        }
        if (layout.org) root.Write(kOrg, *layout.org);
    }
    // lstat counts a symbolic link as existing without following it.
    bool Exists(const std::string& name) {
        struct stat info {};
        return ::lstat(root.File(name).c_str(), &info) == 0;
    }
    mode_t Mode(const std::string& name) {
        struct stat info {};
        ::lstat(root.File(name).c_str(), &info);
        // Keeps only the permission bits, dropping the file type.
        return info.st_mode & 07777;
    }

    static constexpr const char* kCur = "BM/MICROSOFT/EFI64/bootmgfw.efi";
    static constexpr const char* kOrg = "BM/MICROSOFT/EFI64/bootmgfw.efi.org";
    TempDir root;
};

TEST_F(BootManagerTest, InspectsFixtures) {
    Place({Intact(kNew), Restyled(kOld)});
    const BootManagerInfo cur = InspectBootManager(root.path(), kCur);
    EXPECT_TRUE(cur.exists && cur.intact);
    EXPECT_EQ(cur.version, kNew);
    const BootManagerInfo org = InspectBootManager(root.path(), kOrg);
    EXPECT_TRUE(org.exists);
    EXPECT_FALSE(org.intact);
    EXPECT_EQ(org.version, kOld);
    root.Write(kOrg, BuildPeFixture({0, true, false}));
    EXPECT_EQ(InspectBootManager(root.path(), kOrg).version, 0u) << "no version resource reads as 0";
    root.Write(kOrg, "MZ not a program");
    EXPECT_FALSE(InspectBootManager(root.path(), kOrg).intact);
}

TEST_F(BootManagerTest, ErasedOriginalIsRecoveredFromAnIntactBootManager) {
    Place({Intact(kNew), std::nullopt});
    LogCapture log;
    // Mode 1 returns false here. The missing original is copied from the intact current file, and
    // the warning is logged exactly once.
    EXPECT_FALSE(MaintainBootManager(root.path(), BootClass::kEfi64, 1));
    EXPECT_EQ(root.Read(kOrg), Intact(kNew));
    EXPECT_EQ(log.Count("BINL Warn: Recovering erased " + root.File(kOrg)), 1);
}

TEST_F(BootManagerTest, DamagedBootManagerWithoutOriginalIsDeleted) {
    // A restyled, read-only current file with no original to restore from is deleted despite its
    // 0444 mode, and no original appears.
    Place({Restyled(kNew), std::nullopt, 0444});
    LogCapture log;
    EXPECT_FALSE(MaintainBootManager(root.path(), BootClass::kEfi64, 3));
    EXPECT_FALSE(Exists(kCur));
    EXPECT_FALSE(Exists(kOrg));
    EXPECT_EQ(log.Count("BINL Warn: Original missing, deleting " + root.File(kCur)), 1);
}

TEST_F(BootManagerTest, OriginalFollowsANewerOrPinnedOlderRelease) {
    const struct {
        const char* name;
        uint64_t cur;
        mode_t curMode;
        uint64_t org;
        bool updated;
    } cases[] = {
        {"newer intact boot manager", kNew, 0644, kOld, true},
        {"older read-only boot manager", kOld, 0444, kNew, true},
        {"older writable boot manager", kOld, 0644, kNew, false},
        {"same version", kNew, 0444, kNew, false},
    };
    // The original follows the current file when that file is newer, or when it is older but
    // read-only. An older writable file or an equal version leaves the original alone. Both modes
    // are reset to 0644 after each case so the next Place can overwrite.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Place({Intact(c.cur), Intact(c.org), c.curMode});
        // The original is always made read-only, to show that an update is not blocked by that.
        ASSERT_EQ(::chmod(root.File(kOrg).c_str(), 0444), 0);
        LogCapture log;
        MaintainBootManager(root.path(), BootClass::kEfi64, 1);
        EXPECT_EQ(root.Read(kOrg), Intact(c.updated ? c.cur : c.org));
        EXPECT_EQ(log.Count("BINL Warn: Updating " + root.File(kOrg)), c.updated ? 1 : 0);
        if (c.updated) {
            EXPECT_EQ(Mode(kOrg) & S_IWUSR, S_IWUSR) << "the new original is a normal file";
        }
        ::chmod(root.File(kOrg).c_str(), 0644);
        ::chmod(root.File(kCur).c_str(), 0644);
    }
}

TEST_F(BootManagerTest, SecureBootModePutsTheOriginalBackInService) {
    // In mode 3 a restyled current file is replaced by the intact original and keeps its 0640
    // mode.
    Place({Restyled(kNew), Intact(kNew), 0640});
    LogCapture log;
    EXPECT_FALSE(MaintainBootManager(root.path(), BootClass::kEfi64, 3));
    EXPECT_EQ(root.Read(kCur), Intact(kNew));
    EXPECT_EQ(Mode(kCur), 0640u) << "the replaced file keeps its attributes";
    EXPECT_EQ(log.Count("BINL Inf: BM_mode=3, updating " + root.File(kCur)), 1);

    // Deleting the current file shows that mode 3 also recreates a missing one from the original.
    ASSERT_EQ(::unlink(root.File(kCur).c_str()), 0);
    LogCapture again;
    MaintainBootManager(root.path(), BootClass::kEfi64, 3);
    EXPECT_EQ(root.Read(kCur), Intact(kNew));
    EXPECT_EQ(again.Count("BINL Inf: BM_mode=3, recreating missing " + root.File(kCur)), 1);

    // Mode 1 leaves a restyled boot manager alone.
    root.Write(kCur, Restyled(kNew));
    MaintainBootManager(root.path(), BootClass::kEfi64, 1);
    EXPECT_EQ(root.Read(kCur), Restyled(kNew));
}

TEST_F(BootManagerTest, ModeTwoWithAnIntactBootManagerRebuildsTheMenus) {
    Place({Intact(kNew), Intact(kNew)});
    // Only mode 2 with an intact current file returns true. Mode 1, a restyled current file, or a
    // class with no boot manager present all return false.
    EXPECT_TRUE(MaintainBootManager(root.path(), BootClass::kEfi64, 2));
    EXPECT_FALSE(MaintainBootManager(root.path(), BootClass::kEfi64, 1));
    root.Write(kCur, Restyled(kNew));
    EXPECT_FALSE(MaintainBootManager(root.path(), BootClass::kEfi64, 2));
    EXPECT_FALSE(MaintainBootManager(root.path(), BootClass::kEfi32, 2)) << "no EFI32 boot manager at all";
}

}  // namespace
}  // namespace quilo::binl
