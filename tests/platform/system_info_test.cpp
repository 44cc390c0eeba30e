/*
 * Checks two platform helpers. The first is the NetBIOS form of a host name: the part before the
 * first dot, upper-cased and cut to 15 characters. The second is the temporary directory chosen
 * from TEMP, TMP and TMPDIR. The fixture saves and clears those three variables before each test
 * and restores them after, so precedence is tested from an empty environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_info.h"

namespace quilo {
namespace {

TEST(ComputerName, NetBiosNameOfHostNames) {
    EXPECT_EQ(NetBiosNameOf("pxe-server.lab.example"), "PXE-SERVER");
    // Fifteen characters are kept: "A-VERY-LONG-HOS".
    EXPECT_EQ(NetBiosNameOf("a-very-long-host-name-indeed"), "A-VERY-LONG-HOS");
    EXPECT_EQ(NetBiosNameOf("Mixed9"), "MIXED9");
    EXPECT_EQ(NetBiosNameOf(""), "");
    // The host's own name must give a non-empty result.
    EXPECT_FALSE(NetBiosComputerName().empty());
}

class TemporaryDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
            const char* value = std::getenv(name);
            // An absent variable is recorded as nullopt, so TearDown unsets it instead of setting
            // it to an empty value.
            saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(TemporaryDirectoryTest, TempThenTmpThenTmpdir) {
    EXPECT_EQ(TemporaryDirectoryFromEnvironment(), "");
    ::setenv("TMPDIR", "/var/tmp", 1);
    // The value gets a trailing slash: "/var/tmp" becomes "/var/tmp/".
    EXPECT_EQ(TemporaryDirectoryFromEnvironment(), "/var/tmp/");
    ::setenv("TMP", "/tmp/b/", 1);
    EXPECT_EQ(TemporaryDirectoryFromEnvironment(), "/tmp/b/");
    ::setenv("TEMP", "/tmp/a", 1);
    EXPECT_EQ(TemporaryDirectoryFromEnvironment(), "/tmp/a/");
    ::setenv("TEMP", "", 1);
    // An empty TEMP falls through to TMP, the next in order.
    EXPECT_EQ(TemporaryDirectoryFromEnvironment(), "/tmp/b/") << "an empty value counts as unset";
    ::setenv("TEMP", ("/" + std::string(299, 'x')).c_str(), 1);
    // A 300-character TEMP gives "" even though TMP is still set, so a refused value does not fall
    // through.
    EXPECT_EQ(TemporaryDirectoryFromEnvironment(), "") << "a value that does not fit is refused";
}

}  // namespace
}  // namespace quilo
