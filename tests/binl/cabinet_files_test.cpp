/*
 * Checks that a cabinet member is expanded under the folder and name the caller gives, never under
 * the name stored inside the cabinet, and that both the source and the destination must resolve
 * below their roots. The root sits inside an outer temporary directory, so any write that escaped
 * it would show up as a file there. The cabinet comes from the fixture's StoredCabinet and holds a
 * single member.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "binl/cabinet_files.h"
#include "binl/root_files.h"
#include "testkit/cabinet_fixture.h"
#include "testkit/test_environment.h"

namespace quilo::binl {
namespace {

using test::StoredCabinet;
using test::TempDir;

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(CabinetFiles, ExpandsBelowTheRootWhateverTheMemberIsCalled) {
    TempDir outer;
    ASSERT_EQ(::mkdir(outer.File("root").c_str(), 0755), 0);
    const std::string root = outer.File("root");
    ASSERT_TRUE(MakeDirectories(root, "WIA_RIS/XP/I386"));
    ASSERT_TRUE(MakeDirectories(root, "WIA_RIS/XP/_QUILO_"));
    // The member is stored as ../x, so using its own name would climb out of the destination
    // folder.
    outer.Write("root/WIA_RIS/XP/I386/SETUPLDR.EX_", Text(StoredCabinet({{"../x", "loader bytes"}})));

    // Relative paths with backslash separators resolve the same way as ones with slashes.
    EXPECT_TRUE(ExpandCabinetFile(root, "WIA_RIS\\XP\\I386\\SETUPLDR.EX_", root, "WIA_RIS\\XP\\_QUILO_\\ntldr"));
    EXPECT_EQ(outer.Read("root/WIA_RIS/XP/_QUILO_/ntldr"), "loader bytes");
    struct stat info {};
    EXPECT_NE(::stat(outer.File("x").c_str(), &info), 0) << "nothing is written by the member's name";
    EXPECT_NE(::stat(outer.File("root/WIA_RIS/XP/x").c_str(), &info), 0);

    // Into a scratch directory of its own.
    TempDir scratch;
    EXPECT_TRUE(ExpandCabinetFile(root, "WIA_RIS/XP/I386/SETUPLDR.EX_", scratch.path(), "Quilo.tmp"));
    EXPECT_EQ(scratch.Read("Quilo.tmp"), "loader bytes");

    outer.Write("root/WIA_RIS/XP/I386/BAD.IN_", "MSCF but nothing more");
    EXPECT_FALSE(ExpandCabinetFile(root, "WIA_RIS/XP/I386/BAD.IN_", scratch.path(), "Quilo.tmp"));
    EXPECT_FALSE(ExpandCabinetFile(root, "WIA_RIS/XP/I386/MISSING.SY_", scratch.path(), "Quilo.tmp"));
    EXPECT_FALSE(ExpandCabinetFile(root, "../root/WIA_RIS/XP/I386/SETUPLDR.EX_", scratch.path(), "Quilo.tmp"))
        << "the source stays below the root";
    EXPECT_FALSE(ExpandCabinetFile(root, "WIA_RIS/XP/I386/SETUPLDR.EX_", root, "../escaped"));
    EXPECT_NE(::stat(outer.File("escaped").c_str(), &info), 0);
}

}  // namespace
}  // namespace quilo::binl
