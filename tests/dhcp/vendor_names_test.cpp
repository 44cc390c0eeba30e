/*
 * Exercises the table of vendor names used when hardware addresses are formatted. loadVendorNames
 * reads a list file and an optional user file. formatHardwareAddress then puts the best matching
 * name before the address, and freeVendorNames empties the table again. The fixture resets process
 * settings and sends the log to its own temporary directory. It also frees the names before and
 * after each test, so no table carries over from one test to the next. Further tests cover
 * unpacking the list carried in the program into TEMP or TMP, and check that list's own contents.
 */
#include "dhcp/vendor/vendor_names.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "archive/embedded_file.h"
#include "archive/seven_zip.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/vendor/vendor_line.h"
#include "testkit/test_environment.h"

namespace quilo {
namespace {

using quilo::test::TempDir;

// Sends log lines at every level to a file of the test's own directory.
class VendorNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings are reset first, so the two updates start from defaults rather than from what
        // an earlier test left behind.
        quilo::test::ResetProcessSettings();
        UpdateSettings([&](SettingsImage& s) { s.LogLevel = 9; });
        std::string log = dir_.File("quilo.log");
        // snprintf bounds the copy to the fixed-size QUILO_LogFile field, so a long path is cut
        // short rather than overrunning it.
        UpdateSettings([&](SettingsImage& s) { std::snprintf(s.QUILO_LogFile, sizeof s.QUILO_LogFile, "%s", log.c_str()); });
        // Names left loaded by an earlier test would otherwise change every formatted address
        // below.
        freeVendorNames();
    }
    void TearDown() override { freeVendorNames(); }

    std::string Log() const { return dir_.Read("quilo.log"); }
    // Uses the default length limit of formatHardwareAddress; one test passes 26 directly to show
    // that the limit can be lowered.
    std::string Format(std::array<uint8_t, 6> mac) const { return formatHardwareAddress(mac.data()); }

    TempDir dir_;
};

// A small list in the loader's format: a comment line, three 24-bit prefixes and two 36-bit blocks
// under 00:1B:C5, one of them with a name far longer than eight characters.
const char* kEmbeddedList =
    "# test list\n"
    "00:00:0C\tCisco\n"
    "00:50:56\tVMware\n"
    "00:1B:C5:00:00:00/36\tConvergi\n"
    "00:1B:C5:00:10:00/36\tAVeryLongThirtySixBitVendorNameThatGoesOnAndOn\n"
    "00:1B:C5\tIEEERegi\n";

// The user file renames the 00:00:0C prefix and adds the new 36-bit block NewBlock. The embedded
// 36-bit name for 00:1B:C5:00:00:00 stays. The lines named NeverMatches and NeverEither change no
// result, and a 24-bit name is shown with at most eight characters, so TwelveCharsXY becomes
// TwelveCh.
TEST_F(VendorNamesTest, UserFileRenames24BitEntriesButNot36BitOnes) {
    dir_.Write("embedded.evc", kEmbeddedList);
    dir_.Write("user.def",
               "00-00-0C MyCorp\n"
               "00:1B:C5:00:00:00/36 Other\n"
               "00:1B:C5:00:20:00/36\tNewBlock\n"
               "AA:BB:CC TwelveCharsXY\n"
               "00:00:0C/24 NeverMatches\n"
               "00:50:56:00:00:00/48 NeverEither\n");
    ASSERT_TRUE(loadVendorNames(dir_.File("embedded.evc"), dir_.File("user.def")));

    EXPECT_EQ(Format({0x00, 0x00, 0x0C, 0x12, 0x34, 0x56}), "MyCorp/00:00:0C:12:34:56");
    // 0F has a high nibble of 0, so the address falls in the 00:1B:C5:00:0 block and that block's
    // name beats the 24-bit one.
    EXPECT_EQ(Format({0x00, 0x1B, 0xC5, 0x00, 0x0F, 0xFF}), "Convergi/00:1B:C5:00:0F:FF");
    // 2A has a high nibble of 2, so the address falls in the 00:1B:C5:00:2 block that the user
    // file added.
    EXPECT_EQ(Format({0x00, 0x1B, 0xC5, 0x00, 0x2A, 0x01}), "NewBlock/00:1B:C5:00:2A:01");
    // Outside every 36-bit block of the OUI the 24-bit name applies.
    EXPECT_EQ(Format({0x00, 0x1B, 0xC5, 0x00, 0x30, 0x00}), "IEEERegi/00:1B:C5:00:30:00");
    // Group bit set, only the individual prefix is known.
    EXPECT_EQ(Format({0x01, 0x00, 0x0C, 0xCC, 0xCC, 0xCD}), "MyCorp/01:00:0C:CC:CC:CD");
    EXPECT_EQ(Format({0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x01}), "TwelveCh/AA:BB:CC:00:00:01");
    // 36-bit names may be long; the whole text stops at 31 characters, and
    // it is the name that gives way, never the address.
    EXPECT_EQ(Format({0x00, 0x1B, 0xC5, 0x00, 0x10, 0x01}), "AVeryLongThir/00:1B:C5:00:10:01");
    const uint8_t longNamed[6] = {0x00, 0x1B, 0xC5, 0x00, 0x10, 0x01};
    // With a limit of 26, only 26 - 18 = 8 characters remain for the name.
    EXPECT_EQ(formatHardwareAddress(longNamed, 26), "AVeryLon/00:1B:C5:00:10:01");
    EXPECT_EQ(Format({0x00, 0x50, 0x56, 0x00, 0x00, 0x00}), "VMware/00:50:56:00:00:00");
    // While names are loaded, a prefix matched by no entry is shown as '?'.
    EXPECT_EQ(Format({0x02, 0x11, 0x22, 0x33, 0x44, 0x55}), "?/02:11:22:33:44:55");

    std::string log = Log();
    // Log lines end in CR LF and carry the DHCP tag. The user-file line gives the fixed name
    // QuiloDHCP_mac_evc.def rather than the path passed in.
    EXPECT_NE(log.find("] DHCP Inf: Loaded embedded Mac vendor names\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] DHCP Inf: Loaded user defined Mac vendor names from QuiloDHCP_mac_evc.def\r\n"),
              std::string::npos);

    freeVendorNames();
    EXPECT_FALSE(vendorNamesLoaded());
    // Once the names are freed, the address is printed bare, with no '?' and no slash.
    EXPECT_EQ(Format({0x00, 0x00, 0x0C, 0x12, 0x34, 0x56}), "00:00:0C:12:34:56");
}

TEST_F(VendorNamesTest, MissingListsAndProxyModeLogLines) {
    // With kMaskPdhcp set beside kMaskDhcp, log lines carry the PDHCP tag instead of DHCP.
    UpdateSettings([&](SettingsImage& s) { s.QUILO_Services = kMaskDhcp | kMaskPdhcp; });
    // With both files missing, the load returns false. An error is logged for the embedded list
    // only; the absent user file is passed over without a log line.
    EXPECT_FALSE(loadVendorNames(dir_.File("absent.evc"), dir_.File("absent.def")));
    EXPECT_FALSE(vendorNamesLoaded());
    EXPECT_EQ(Format({0x00, 0x00, 0x0C, 1, 2, 3}), "00:00:0C:01:02:03");
    std::string log = Log();
    EXPECT_NE(log.find("] PDHCP Err: Loading embedded Mac vendor names\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("user defined"), std::string::npos);

    // The user file alone is enough for names to count as loaded.
    dir_.Write("user.def", "00:00:0C Mine\n");
    EXPECT_TRUE(loadVendorNames(dir_.File("absent.evc"), dir_.File("user.def")));
    EXPECT_EQ(Format({0x00, 0x00, 0x0C, 1, 2, 3}), "Mine/00:00:0C:01:02:03");
    EXPECT_EQ(Format({0x00, 0x00, 0x0D, 1, 2, 3}), "?/00:00:0D:01:02:03");
    EXPECT_NE(Log().find("] PDHCP Inf: Loaded user defined Mac vendor names from QuiloDHCP_mac_evc.def"),
              std::string::npos);
}

TEST_F(VendorNamesTest, JunkAndHugeLinesDoNotHideTheUsableOnes) {
    // The fixed seed 11 makes the junk the same on every run.
    std::mt19937 random(11);
    std::string junk;
    for (int i = 0; i < 200000; ++i) junk += static_cast<char>(random());
    // Lines end in LF, CR or CR LF, and two of them are 100 KiB long. Each usable line must still
    // be found, and its name is shown by its first eight characters. The last line, which has no
    // line ending, counts as well.
    std::string content = junk + "\n" + std::string(100 * 1024, 'x') + "\r" + "00:00:0C " +
                          std::string(100 * 1024, 'L') + "\r\n" + "00:11:22 AfterJunk\r" + junk + "\n" +
                          "00:33:44 LastLineWithoutEnd";
    dir_.Write("user.def", content);
    ASSERT_TRUE(loadVendorNames(dir_.File("absent.evc"), dir_.File("user.def")));
    EXPECT_EQ(Format({0x00, 0x00, 0x0C, 0, 0, 1}), "LLLLLLLL/00:00:0C:00:00:01");
    EXPECT_EQ(Format({0x00, 0x11, 0x22, 0, 0, 1}), "AfterJun/00:11:22:00:00:01");
    EXPECT_EQ(Format({0x00, 0x33, 0x44, 0, 0, 1}), "LastLine/00:33:44:00:00:01");
}

// The list built from the IEEE registries and carried in the program.
TEST_F(VendorNamesTest, EmbeddedListIsUnpackedIntoTempLoadedAndRemoved) {
    TempDir temp;
    ::setenv("TEMP", temp.path().c_str(), 1);
    ::unsetenv("TMP");
    // The archive is unpacked into the directory named by TEMP, loaded, and the unpacked file
    // deleted. The emptiness check below proves that the file is removed.
    loadEmbeddedVendorNames();
    EXPECT_TRUE(vendorNamesLoaded());
    EXPECT_EQ(Format({0x00, 0x00, 0x0C, 0x12, 0x34, 0x56}), "Cisco/00:00:0C:12:34:56");
    EXPECT_EQ(Format({0x00, 0x1B, 0x21, 0x01, 0x02, 0x03}), "Intel/00:1B:21:01:02:03");
    EXPECT_EQ(Format({0x01, 0x00, 0x0C, 0xCC, 0xCC, 0xCC}), "Cisco/01:00:0C:CC:CC:CC");
    EXPECT_EQ(Format({0x00, 0x1B, 0xC5, 0x00, 0x00, 0x01}), "Convergi/00:1B:C5:00:00:01");
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
    EXPECT_NE(Log().find("] DHCP Inf: Loaded embedded Mac vendor names"), std::string::npos);

    // TMP is the fallback; the directory may be given with its slash.
    freeVendorNames();
    ::unsetenv("TEMP");
    ::setenv("TMP", (temp.path() + "/").c_str(), 1);
    loadEmbeddedVendorNames();
    EXPECT_EQ(Format({0x00, 0x00, 0x0C, 0x12, 0x34, 0x56}), "Cisco/00:00:0C:12:34:56");
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

// With neither TEMP nor TMP set, nothing is unpacked and nothing about vendor names is logged.
// When TEMP names a missing directory instead, an error line is logged.
TEST_F(VendorNamesTest, NoTempDirectoryMeansNoNamesAtAll) {
    ::unsetenv("TEMP");
    ::unsetenv("TMP");
    loadEmbeddedVendorNames();
    EXPECT_FALSE(vendorNamesLoaded());
    EXPECT_EQ(Format({0x00, 0x00, 0x0C, 0x12, 0x34, 0x56}), "00:00:0C:12:34:56");
    EXPECT_EQ(Log().find("vendor names"), std::string::npos);

    // A TEMP that is not a directory: the unpack fails and is reported as
    // the embedded list not loading.
    ::setenv("TEMP", dir_.File("no-such-dir").c_str(), 1);
    loadEmbeddedVendorNames();
    EXPECT_NE(Log().find("] DHCP Err: Loading embedded Mac vendor names"), std::string::npos);
}

// Unpacks the list carried in the program and checks every non-comment line with the same parser
// the loader uses. Each line must be a 24-bit prefix or a /36 block, with a name of one to eight
// characters. The tab sits at index 8 after "AA:BB:CC" or at index 20 after
// "AA:BB:CC:DD:EE:FF/36". The counts only need to exceed 20000 prefixes and 5000 blocks.
TEST(EmbeddedVendorList, HoldsOneMemberWithTheRegistriesInListFormat) {
    TempDir dir;
    std::string error;
    ASSERT_EQ(Extract7zArchive(embedded::VendorNamesArchive(), Regex(".*"), dir.path(), &error), 1) << error;
    std::string list = dir.Read("Quilo.evc");
    size_t oui = 0, prefix36 = 0;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        // When no newline follows, npos makes the view run to the end of the list, and start then
        // stops the loop.
        std::string_view line(list.data() + start, (end == std::string::npos ? list.size() : end) - start);
        start = end == std::string::npos ? list.size() : end + 1;
        if (line.empty() || line.front() == '#') continue;
        SCOPED_TRACE(std::string(line));
        auto entry = parseVendorLine(line);
        ASSERT_TRUE(entry.has_value());
        ASSERT_TRUE(entry->kind == VendorPrefixKind::Oui24 || entry->bits == 36);
        // The assertion above leaves only Oui24 or 36-bit entries, so two counters cover every
        // line.
        entry->kind == VendorPrefixKind::Oui24 ? ++oui : ++prefix36;
        ASSERT_FALSE(entry->name.empty());
        ASSERT_LE(entry->name.size(), 8u);
        // One tab between the parts, upper-case hex with ":".
        ASSERT_EQ(line.find('\t'), entry->kind == VendorPrefixKind::Oui24 ? 8u : 20u);
        for (char c : line.substr(0, line.find('\t'))) ASSERT_TRUE(std::strchr("0123456789ABCDEF:/", c));
    }
    EXPECT_GT(oui, 20000u);
    EXPECT_GT(prefix36, 5000u);
}

}  // namespace
}  // namespace quilo
