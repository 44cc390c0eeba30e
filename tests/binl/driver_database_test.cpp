// The driver database of WIA_RIS heads: which models an INF gives for a
// platform and OS version, the database file, its freshness, and the walk
// over a loaded one.
#include "binl/driver_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "ris_head_fixture.h"
#include "testkit/dhcp_testkit.h"
#include "testkit/test_environment.h"

namespace quilo::binl {
namespace {

using test::LogCapture;
using test::TempDir;

// Views a string's bytes as the span the database readers take, without copying, so the string
// must outlive the span.
std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Joins the captured log lines so that a failing assertion prints the whole log.
std::string Text(const LogCapture& log) {
    std::string text;
    for (const std::string& line : log.Lines()) text += line + "\n";
    return text;
}

// Collects every record the walker yields; the callback returns true to keep the walk going.
std::vector<DriverRecord> Records(const std::string& database) {
    std::vector<DriverRecord> records;
    WalkRecords(Bytes(database), [&](const DriverRecord& r) {
        records.push_back(r);
        return true;
    });
    return records;
}

// Each case gives the decorations an INF lists, a platform, a minor version under major 5, and the
// expected choice. A decoration naming the platform and a minor beats one without a minor, and the
// highest minor not above the requested one wins. On x86 a wrong major falls back to the
// undecorated section, shown as an empty string. amd64 with an empty list, and ia64 offered only
// NT and NTx86, get no choice at all. Platform names compare without regard to case.
TEST(DriverDatabase, DecorationChoice) {
    const struct {
        std::vector<std::string> decorations;
        RisPlatform platform;
        int minor;
        std::optional<std::string> chosen;
    } cases[] = {
        {{"NTx86.5.1", "NTx86.6.0", "NTamd64"}, RisPlatform::kX86, 1, "NTx86.5.1"},
        {{"NTx86", "NTx86.5.0", "NTx86.5.2"}, RisPlatform::kX86, 1, "NTx86.5.0"},  // highest minor not above
        {{"NTx86.5.1", "NTx86.5"}, RisPlatform::kX86, 2, "NTx86.5.1"},
        {{"NTx86.5.2", "NTx86.5.1"}, RisPlatform::kX86, 2, "NTx86.5.2"},          // exact minor ends the search
        {{"NTx86.6.0"}, RisPlatform::kX86, 1, ""},                                // wrong major: undecorated
        {{"NT", "NTx86"}, RisPlatform::kX86, 1, "NTx86"},                         // platform beats none
        {{"NT"}, RisPlatform::kX86, 1, "NT"},
        {{"ntAMD64"}, RisPlatform::kAmd64, 2, "ntAMD64"},
        {{}, RisPlatform::kAmd64, 2, std::nullopt},                               // 64-bit skips undecorated
        {{"NT", "NTx86"}, RisPlatform::kIa64, 2, std::nullopt},
        {{"Win98", "NTia64.5.2"}, RisPlatform::kIa64, 2, "NTia64.5.2"},
        {{"NTx86.5.1.1"}, RisPlatform::kX86, 1, "NTx86.5.1.1"},                    // product type: warned
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.decorations));
        EXPECT_EQ(ChooseDecoration(c.decorations, 5, c.minor, c.platform, "x.inf"), c.chosen);
    }
    // A decoration with a fifth dotted part draws a two-line warning with error code 1 and the INF
    // path passed in; the returned choice is not checked here.
    LogCapture log;
    const std::vector<std::string> typed = {"NTx86.5.1.1.0x10"};
    ChooseDecoration(typed, 5, 1, RisPlatform::kX86, "/r/x.inf");
    EXPECT_TRUE(log.Contains("BINL Warn: Unexpected param, Please send error code and file to Quilo's coder"));
    EXPECT_TRUE(log.Contains("BINL Warn: Error code=1 on /r/x.inf"));
}

// PCI ids are read without regard to case. Vendor and device are 16-bit hex and SUBSYS is 32-bit
// hex; REV is ignored, and an id without SUBSYS yields subsystem 0. Five vendor digits, an empty
// device, nine SUBSYS digits, a non-PCI bus or empty text all fail rather than wrap.
TEST(DriverDatabase, HardwareIds) {
    const struct {
        const char* text;
        bool ok;
        uint16_t vendor, device;
        uint32_t subsystem;
    } cases[] = {
        {"PCI\\VEN_8086&DEV_1229", true, 0x8086, 0x1229, 0},
        {"pci\\ven_10ec&dev_8139&subsys_813910EC&REV_10", true, 0x10EC, 0x8139, 0x813910EC},
        {"PCI\\VEN_1&DEV_2", true, 1, 2, 0},
        {"PCI\\VEN_12345&DEV_0001", false, 0, 0, 0},  // would wrap in 16 bits
        {"PCI\\VEN_8086&DEV_", false, 0, 0, 0},
        {"PCI\\VEN_8086&DEV_1229&SUBSYS_123456789", false, 0, 0, 0},
        {"USB\\VID_0001&PID_0002", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto id = ParsePciHardwareId(c.text);
        ASSERT_EQ(id.has_value(), c.ok);
        if (!id) continue;
        EXPECT_EQ(id->vendor, c.vendor);
        EXPECT_EQ(id->device, c.device);
        EXPECT_EQ(id->subsystem, c.subsystem);
    }
    // A driver name must be a bare file name: no slash or backslash, no drive colon, no double
    // dot, no control characters, and not empty.
    for (const char* bad : {"..\\x.sys", "a/b.sys", "c:x.sys", "x\r\n.sys", "", "x..sys"})
        EXPECT_FALSE(IsPlainDriverName(bad)) << bad;
    // 99 characters is the longest name accepted.
    EXPECT_FALSE(IsPlainDriverName(std::string(100, 'a')));
    EXPECT_TRUE(IsPlainDriverName(std::string(99, 'a')));
}

// The header is a 520-byte block. It holds an 11-byte NUL-terminated magic, a little-endian 3 at
// offset 11, and 0x208 (the same 520) at 15. The fingerprint is little-endian at 23, the platform
// starts at 97, the product at 123 and the computer name at 381.
TEST(DriverDatabase, HeaderRoundTrip) {
    DatabaseHeader header;
    header.recordCount = 7;
    header.fingerprint = 0xA1B2C3D4;
    header.fromExtraFolder = 1;
    header.platform = "NTx86";
    header.product = std::string(200, 'p');  // cut to its field
    header.osVersion = "5.1";
    header.computerName = "SERVER";
    const std::string bytes = ComposeHeader(header);
    ASSERT_EQ(bytes.size(), 520u);
    EXPECT_EQ(bytes.substr(0, 11), std::string("QUILO_BINL\0", 11));
    EXPECT_EQ(bytes.substr(11, 4), std::string("\3\0\0\0", 4));
    EXPECT_EQ(bytes.substr(15, 4), std::string("\x08\x02\0\0", 4));
    EXPECT_EQ(bytes.substr(23, 4), "\xD4\xC3\xB2\xA1");
    EXPECT_EQ(bytes.substr(97, 6), std::string("NTx86\0", 6));
    // The 200-character product is cut to 69 characters, so byte 123 + 69 = 192 is the field's
    // terminator and ReadHeader gives back 69 characters.
    EXPECT_EQ(bytes[123 + 69], '\0');
    EXPECT_EQ(bytes.substr(381, 7), std::string("SERVER\0", 7));
    const auto back = ReadHeader(Bytes(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->product, std::string(69, 'p'));
    EXPECT_EQ(back->recordCount, 7u);
    EXPECT_EQ(back->computerName, "SERVER");
    EXPECT_FALSE(ReadHeader(Bytes(bytes.substr(0, 519))));
}

// Writes the XP head into a fresh root before each test. Database reads the built file, and Shown
// gives a path in the form the build logs it.
class RisHead : public ::testing::Test {
protected:
    void SetUp() override { test::WriteRisHead(root_.path(), "XP"); }
    std::string Database() const { return root_.Read("WIA_RIS/XP/_QUILO_/QuiloBINL.dat"); }
    std::string Shown(const std::string& relative) const { return root_.path() + "/" + relative; }
    TempDir root_;
};

TEST_F(RisHead, BuildsTheDatabaseFromBothSources) {
    LogCapture log;
    ASSERT_EQ(BuildRisDatabase(root_.path(), "WIA_RIS/XP", "SERVER"), 0) << Text(log);
    const std::string database = Database();
    const auto header = ReadHeader(Bytes(database));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->platform, "NTx86");
    EXPECT_EQ(header->product, "Windows XP Professional");
    EXPECT_EQ(header->osVersion, "5.1");
    EXPECT_EQ(header->localization, "English");
    EXPECT_EQ(header->servicePack, "2");
    EXPECT_EQ(header->driverVersion, "07/01/2001,5.1.2600.2180");
    EXPECT_EQ(header->computerName, "SERVER");
    EXPECT_EQ(header->fromExtraFolder, 1u);
    const auto records = Records(database);
    ASSERT_EQ(records.size(), header->recordCount);
    struct Expected {
        uint16_t vendor, device;
        const char *service, *driver;
    };
    // Extra folder first; then *.inf (net1 ANSI, net2 UTF-16; BiosInfo.INF is
    // read and gives nothing) before *.in_.
    const Expected expected[] = {
        {0x8086, 0x1229, "extrasvc", "extra.sys"}, {0x8086, 0x1229, "e100b", "e100b.sys"},
        {0x10EC, 0x8139, "rtl8139", "rtl8139.sys"}, {0x1111, 0x2222, "sp2drv", "sp2drv.sys"},
        {0x3333, 0x4444, "gone", "gone.sys"},       {0x1022, 0x2000, "pcnet", "pcnet.sys"},
        {0x8086, 0x1229, "packed", "packed.sys"},   {0x5555, 0x6666, "packsvc", "packsvc.sys"},
    };
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].vendor, expected[i].vendor);
        EXPECT_EQ(records[i].device, expected[i].device);
        EXPECT_EQ(records[i].service, expected[i].service);
        EXPECT_EQ(records[i].driver, expected[i].driver);
    }
    EXPECT_EQ(records[1].subsystem, 0x00018086u);
    // Lookup returns the first match in file order, so the extra folder's entry for 8086/1229
    // hides the later e100b and packed entries.
    EXPECT_EQ(FindDriverRecord(Bytes(database), 0x8086, 0x1229)->service, "extrasvc");
    EXPECT_FALSE(FindDriverRecord(Bytes(database), 0x9999, 0x9999));
    EXPECT_FALSE(FindDriverRecord(Bytes(database), 0x1234, 0x5678)) << "BusType 14 is no PCI card";

    // The record counts add up to the 8 filed records: 1 from the extra folder, 4 from net1.inf
    // and 2 from net3.in_, which leaves 1 (pcnet) from net2. BiosInfo.INF is the fifth parsed file
    // and the one not used.
    EXPECT_TRUE(log.Contains("BINL Inf: Added 1 records from " + Shown("WIA_RIS/XP/$OEM$/$1/Drivers/NIC/extra.inf")));
    EXPECT_TRUE(log.Contains("BINL Inf: Added 4 records from " + Shown("WIA_RIS/XP/I386/net1.inf")));
    EXPECT_TRUE(log.Contains("BINL Inf: Added 2 records from " + Shown("WIA_RIS/XP/I386") + "/net3.in_"));
    EXPECT_TRUE(log.Contains("BINL Inf: Created\t\tOK, " + Shown("WIA_RIS/XP/_QUILO_/QuiloBINL.dat")));
    EXPECT_TRUE(log.Contains(
        "BINL Inf: QuiloBINL.dat, Platform= I386, Parsed INF files= 5 , Used= 4, Filed records= 8  "))
        << Text(log);
    const std::string sif = root_.Read("WIA_RIS/XP/_QUILO_/winnt.sif");
    // winnt.sif names the head by a UNC path built from the computer name, the share and the
    // head's relative path with backslashes; each line ends in a tab, CR and LF.
    EXPECT_NE(sif.find("OriSrc = \"\\\\SERVER\\WIA_RIS_SHARE\\WIA_RIS\\XP\"\t\r\n"), std::string::npos) << sif;
    EXPECT_NE(sif.find("Architecture = \"I386\"\t\r\n"), std::string::npos);
}

TEST_F(RisHead, Freshness) {
    ASSERT_EQ(BuildRisDatabase(root_.path(), "WIA_RIS/XP", "SERVER"), 0);
    const std::string first = Database();
    // The write time taken now is compared after the next build to show the file was left alone.
    const auto written = std::filesystem::last_write_time(root_.File("WIA_RIS/XP/_QUILO_/QuiloBINL.dat"));
    {
        LogCapture log;  // unchanged: nothing written
        ASSERT_EQ(BuildRisDatabase(root_.path(), "WIA_RIS/XP", "SERVER"), 0);
        EXPECT_EQ(std::filesystem::last_write_time(root_.File("WIA_RIS/XP/_QUILO_/QuiloBINL.dat")), written);
        EXPECT_FALSE(log.Contains("BINL Inf:")) << Text(log);
    }
    {
        LogCapture log;  // renamed computer: header and winnt.sif only
        ASSERT_EQ(BuildRisDatabase(root_.path(), "WIA_RIS/XP", "NEWNAME"), 0);
        const std::string renamed = Database();
        // Everything after the 520-byte header is byte-identical, so the records were kept rather
        // than rebuilt.
        EXPECT_EQ(renamed.substr(520), first.substr(520));
        EXPECT_EQ(ReadHeader(Bytes(renamed))->computerName, "NEWNAME");
        EXPECT_TRUE(log.Contains("BINL Inf: Updated\tOK, " + Shown("WIA_RIS/XP/_QUILO_/QuiloBINL.dat")));
        EXPECT_FALSE(log.Contains("Added"));
        EXPECT_NE(root_.Read("WIA_RIS/XP/_QUILO_/winnt.sif").find("\\\\NEWNAME\\"), std::string::npos);
    }
    {
        LogCapture log;  // a source changed: rebuilt
        // Removing net3.in_ changes the head's fingerprint, and its 2 records drop out: 8 - 2 = 6.
        std::filesystem::remove(root_.File("WIA_RIS/XP/I386/net3.in_"));
        ASSERT_EQ(BuildRisDatabase(root_.path(), "WIA_RIS/XP", "NEWNAME"), 0);
        EXPECT_TRUE(log.Contains("Updated\tOK"));
        EXPECT_TRUE(log.Contains("Filed records= 6  "));
        EXPECT_EQ(Records(Database()).size(), 6u);
    }
}

// A head made for another OS version, and a head missing PRODSPEC.INI, both make the build return
// -1. Each logs the file at fault and leaves no database behind.
TEST_F(RisHead, RefusesOtherWindowsVersionsAndMissingFiles) {
    TempDir other;
    test::WriteRisHead(other.path(), "Vista", "6.0.6000.16386");
    LogCapture log;
    EXPECT_EQ(BuildRisDatabase(other.path(), "WIA_RIS/Vista", "SERVER"), -1);
    EXPECT_TRUE(log.Contains("BINL Err: Cannot create WIA; Incorrect OS Version at " + other.path() +
                             "/WIA_RIS/Vista/I386/BiosInfo.INF"));
    std::filesystem::remove(root_.File("WIA_RIS/XP/I386/prodspec.ini"));
    EXPECT_EQ(BuildRisDatabase(root_.path(), "WIA_RIS/XP", "SERVER"), -1);
    // The log names the file as PRODSPEC.INI although the fixture's copy was written as
    // prodspec.ini.
    EXPECT_TRUE(log.Contains("BINL Err: Cannot create WIA; Couldn't find " + Shown("WIA_RIS/XP/I386/PRODSPEC.INI")));
    EXPECT_FALSE(std::filesystem::exists(root_.File("WIA_RIS/XP/_QUILO_/QuiloBINL.dat")));
}

TEST_F(RisHead, AnInfWithTooManyCardsFailsTheBuildAndIsNamed) {
    std::string models;
    // Builds 151 models, each with its own vendor id. The decimal strings 1000 to 1150 are also
    // valid hex, so they read as 0x1000 to 0x1150 and fit 16 bits.
    for (int i = 0; i < 151; ++i) models += "C=C.ndi,PCI\\VEN_" + std::to_string(1000 + i) + "&DEV_1\r\n";
    root_.Write("WIA_RIS/XP/I386/many.inf",
                "[Version]\r\nSignature=$Windows NT$\r\nClass=Net\r\nClassGUID={4d36e972-e325-11ce-bfc1-08002be10318}"
                "\r\n[Manufacturer]\r\nM=M\r\n[M]\r\n" + models +
                "[C.ndi]\r\nBusType=5\r\nCopyFiles=@c.sys\r\n[C.ndi.Services]\r\nAddService=c\r\n");
    LogCapture log;
    // Too many cards in one INF fails the whole build with -5 rather than filing a partial
    // database.
    EXPECT_EQ(BuildRisDatabase(root_.path(), "WIA_RIS/XP", "SERVER"), -5);
    EXPECT_TRUE(log.Contains("many.inf")) << Text(log);
    EXPECT_FALSE(std::filesystem::exists(root_.File("WIA_RIS/XP/_QUILO_/QuiloBINL.dat")));
}

// The walk relies neither on the header's count nor on a record's length. It stops at the first
// record that is too short, runs past the data or lacks string terminators, and it still returns
// the records before that one.
TEST(DriverDatabaseWalk, StopsAtDamagedRecords) {
    DatabaseHeader header;
    header.recordCount = 3;
    std::string image = ComposeHeader(header);
    // One intact record: vendor 1, device 2, subsystem 0.
    AppendRecord(image, {1, 2, 0, "svc", "drv.sys"});
    const std::string good = image;
    const struct {
        const char* name;
        std::string bytes;
        size_t records;
    } cases[] = {
        {"as written (count says 3, one there)", good, 1},
        {"a record under 12 bytes", good + std::string("\x0b\0\3\0\4\0\0\0\0\0\0", 11), 1},
        {"a record past the end", good + std::string("\x40\0\3\0\4\0\0\0\0\0a\0b\0", 14), 1},
        {"strings without their end", good + std::string("\x0e\0\3\0\4\0\0\0\0\0abcd", 14), 1},
        {"cut inside the first record", good.substr(0, 525), 0},
        {"huge count, nothing else", ComposeHeader([] {
             DatabaseHeader h;
             h.recordCount = 0xFFFFFFFF;
             return h;
         }()),
         0},
    };
    // The damaged tails begin with a 16-bit little-endian length of 11, 64 and 14, against 11, 14
    // and 14 bytes actually present. The cut case keeps the 520 header bytes and only 5 bytes of
    // the first record. The huge count over no records must yield nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Records(c.bytes).size(), c.records);
    }
}

}  // namespace
}  // namespace quilo::binl
