/*
 * Covers the DHCP settings in three forms. LoadDhcpSettings reads them from a settings file
 * through a DhcpLoadContext, switching refused entries off. SetDhcpField edits them as the console
 * does, refusing with a message and leaving the settings unchanged. A fixed-size block encodes and
 * decodes them. The last test runs the console hooks with the Registry service started: a stored
 * block becomes the current settings, is handed back unchanged, and is written to the settings
 * file. That file then loads back into the same derived forms.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "core/console_hooks.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "core/settings_store.h"
#include "core/startup.h"
#include "dhcp/config/console_fields.h"
#include "dhcp/config/dhcp_settings.h"
#include "dhcp/config/settings_block.h"
#include "testkit/test_environment.h"

namespace quilo {
namespace {

using test::TempDir;

// ResetProcessSettings in SetUp keeps one test's process-wide settings from reaching the next.
// Context points the load at the temp settings file and uses the temp directory as the TFTP root,
// where boot files are looked up.
class DhcpSettingsLoad : public ::testing::Test {
protected:
    void SetUp() override { test::ResetProcessSettings(); }

    DhcpLoadContext Context(bool binl = false) {
        DhcpLoadContext context;
        context.iniPath = dir_.File("Quilo.ini");
        context.tftpRoot = dir_.path();
        context.binlEnabled = binl;
        return context;
    }
    void WriteIni(const std::string& dhcpLines) { dir_.Write("Quilo.ini", "[DHCP]\n" + dhcpLines); }

    TempDir dir_;
};

TEST_F(DhcpSettingsLoad, SwitchesOffRefusedEntriesSilently) {
    // 1025 bytes: the expected size of 3 matches counting in 512-byte blocks, rounded up (two full
    // blocks plus one byte).
    dir_.Write("pxequilo.0", std::string(1025, 'b'));
    WriteIni(
        "DHCP_IP_Pool=192.168.20.100\n"
        "DHCP_PoolSize=50\n"
        "DHCP_IP_Mask=/24\n"
        "DHCP_DNS=192.168.20.1,192.168.20.2\n"
        "DHCP_DefaultGateway=192.168.20.300\n"
        "DHCP_BootFile=pxequilo.0|9?\\efi\\boot.efi\n"
        "DHCP_Option1=9|192.168.20.20\n"
        "DHCP_Option2=23|255\n"
        "DHCP_Option4=67|other.0\n"
        "DHCP_Option5=067|other.0\n"
        "DHCP_Option10=0|\n"
        "DHCP_StaticLease3=01:02:03:04:05:06|192.168.20.7\n"
        "DHCP_StaticLease4=01:02:03:04:05:07|0.0.0.0\n"
        "DHCP_MacFilter1=00:11:22:00:00:00|FF:FF:FF:00:00:00\n"
        "DHCP_MacFilter2=00:11:22:00:00:00|00:00:00:00:00:00\n"
        "DHCP_NextServer=None\n"
        "DHCP_BINL_BM_Mode=12\n");
    DhcpSettings s = LoadDhcpSettings(Context());

    EXPECT_EQ(ntohl(s.poolStart), 0xC0A81464u);
    EXPECT_EQ(s.poolSize, 50);
    EXPECT_EQ(s.leaseTime, kDefaultLeaseMinutes);
    // The "/24" prefix form is accepted and gives 0xFFFFFF00.
    EXPECT_EQ(ntohl(s.mask), 0xFFFFFF00u);
    // Encoded forms carry a code byte and a length byte: two addresses give 2 + 2 × 4 = 10, and
    // option 9 with one address gives 2 + 4 = 6.
    EXPECT_EQ(s.dns.size, 10);
    EXPECT_TRUE(s.routers.Empty()) << "a refused router list sends nothing";
    EXPECT_EQ(s.routersText, "192.168.20.300") << "and keeps its text";
    EXPECT_FALSE(s.nextServerAutomatic);
    EXPECT_EQ(s.nextServer, 0u);

    EXPECT_EQ(s.options[0].encoded.size, 6);
    EXPECT_EQ(s.options[1].text, "") << "refused option cleared in memory";
    EXPECT_EQ(s.options[3].text, "") << "option 67 fails against a Boot File";
    // "067" is treated as code 67 and refused in the same way.
    EXPECT_EQ(s.options[4].text, "") << "whatever zeros lead its code";
    EXPECT_TRUE(s.option67.Empty());
    EXPECT_EQ(s.options[9].encoded.size, 2) << "a Pad entry sends two zero bytes";
    EXPECT_TRUE(s.options[2].encoded.Empty());

    // Slot 0 holds pxequilo.0, which exists in the TFTP root; slot 9's \efi\boot.efi does not.
    EXPECT_EQ(s.bootFiles.slots[0].exists, 1u);
    EXPECT_EQ(s.bootFiles.slots[0].size, 3u);
    EXPECT_EQ(s.bootFiles.slots[9].exists, 0u);

    EXPECT_TRUE(s.staticLeases[2].active);
    EXPECT_FALSE(s.staticLeases[3].active);
    EXPECT_EQ(s.staticLeases[3].text, "01:02:03:04:05:07|0.0.0.0") << "a refused lease keeps its text";
    EXPECT_TRUE(s.macFilters[0].active);
    EXPECT_FALSE(s.macFilters[1].active);

    // Out-of-range mode 12 falls back to mode 1.
    EXPECT_EQ(s.bootManagerModeText, "1");
    EXPECT_EQ(s.bootManagerMode, 1);
    EXPECT_TRUE(s.overwrite252.Empty());
}

// With BINL enabled, the option 67 entry keeps its text but is neither encoded nor put into the
// option67 table, and mode 2 builds the overwrite table. The same file loaded without BINL encodes
// 67 and names its file in every slot, EFI BC included.
TEST_F(DhcpSettingsLoad, BinlKeepsOption67OutAndBuildsTheOverwrite) {
    WriteIni("DHCP_Option1=67|pxequilo.0\nDHCP_BINL_BM_Mode=2\nDHCP_LeaseTime=60\n");
    DhcpSettings s = LoadDhcpSettings(Context(true));
    EXPECT_EQ(s.options[0].text, "67|pxequilo.0");
    EXPECT_TRUE(s.options[0].encoded.Empty());
    EXPECT_TRUE(s.option67.Empty());
    EXPECT_EQ(s.leaseTime, 60);
    EXPECT_EQ(s.bootManagerMode, 2);
    EXPECT_EQ(s.overwrite252.slots[kArchEfiBc].Name(), "\\BM\\MICROSOFT\\EFI64\\bcd");

    DhcpSettings without = LoadDhcpSettings(Context(false));
    EXPECT_EQ(without.options[0].encoded.Code(), 67);
    EXPECT_EQ(without.option67.slots[kArchEfiBc].Name(), "pxequilo.0");
}

// The lease loader runs once the pool is known and before the mask and options; returning false
// ends the load there, so the mask stays 0 and option 9 stays unencoded.
TEST_F(DhcpSettingsLoad, LeaseLoaderSeesThePoolAndCanStopTheLoad) {
    WriteIni("DHCP_IP_Pool=10.0.0.10\nDHCP_PoolSize=5\nDHCP_IP_Mask=255.0.0.0\nDHCP_Option1=9|10.0.0.1\n");
    int calls = 0;
    DhcpLoadContext context = Context();
    context.loadPersistedLeases = [&](const DhcpSettings& partial) {
        ++calls;
        EXPECT_EQ(ntohl(partial.poolStart), 0x0A00000Au);
        EXPECT_EQ(partial.poolSize, 5);
        return false;
    };
    DhcpSettings s = LoadDhcpSettings(context);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s.mask, 0u) << "the rest of the load is skipped";
    EXPECT_TRUE(s.options[0].encoded.Empty());

    // A pool size of 0 skips the lease loader altogether.
    WriteIni("DHCP_PoolSize=0\n");
    LoadDhcpSettings(context);
    EXPECT_EQ(calls, 1) << "no pool, no lease load";
}

// Over-long, non-ASCII and out-of-range values: they are cut or refused, and a lease time of
// thirty nines still ends up positive.
TEST_F(DhcpSettingsLoad, OversizedAndOddStoredTextsAreCutOrRefused) {
    WriteIni("DHCP_Option1=12|" + std::string(10240, 'x') + "\nDHCP_Option2=\xff\xfe|\nDHCP_PoolSize=-4\n" +
             "DHCP_BootFile=" + std::string(2000, 'b') + "\nDHCP_LeaseTime=" + std::string(30, '9') + "\n");
    DhcpSettings s = LoadDhcpSettings(Context());
    EXPECT_EQ(s.options[0].text, "") << "cut to 569 characters, then refused as too long";
    EXPECT_EQ(s.options[1].text, "");
    EXPECT_EQ(s.poolSize, 0);
    EXPECT_LE(s.bootFileText.size(), kBootFileTextMax);
    EXPECT_TRUE(s.bootFiles.Empty());
    EXPECT_GT(s.leaseTime, 0);
}

// Fills every kind of field through SetDhcpField, each expected to be accepted. Slot 9 of option67
// is then set by hand, so the block round trip must carry a field no text produces.
DhcpSettings Populated() {
    DhcpSettings s;
    for (const auto& [field, text] : std::vector<std::pair<std::string, std::string>>{
             {"DHCP_IP_Pool", "192.168.20.100"},
             {"DHCP_PoolSize", "20"},
             {"DHCP_LeaseTime", "120"},
             {"DHCP_DomainName", "lab.example"},
             {"DHCP_ProcMacFilter", "2"},
             {"DHCP_ProcStatLeases", "1"},
             {"DHCP_NextServer", "192.168.20.5"},
             {"DHCP_IP_Mask", "255.255.255.0"},
             {"DHCP_DNS", "192.168.20.1"},
             {"DHCP_DefaultGateway", "192.168.20.254"},
             {"DHCP_Option1", "121|10.27.129.0,255.255.255.0,192.168.20.1"},
             {"DHCP_Option3", "67|pxequilo.0|9?efi64.efi"},
             {"DHCP_Option10", "0|"},
             {"DHCP_StaticLease2", "01:02:03:04:05:06|192.168.20.7"},
             {"DHCP_MacFilter10", "00:11:22:00:00:00|FF:FF:FF:00:00:00"},
             {"DHCP_BINL_BM_Mode", "3"},
         }) {
        Verdict verdict = SetDhcpField(s, field, text);
        EXPECT_TRUE(verdict.ok) << field << ": " << verdict.message;
    }
    s.option67.slots[9].exists = 1;
    s.option67.slots[9].size = 77;
    return s;
}

// Encode, decode and render must agree both ways; a block one byte short is refused.
TEST(DhcpSettingsBlock, CarriesEveryFieldBothWays) {
    DhcpSettings s = Populated();
    std::vector<uint8_t> block = EncodeDhcpSettingsBlock(s);
    ASSERT_EQ(block.size(), kDhcpSettingsBlockSize);
    auto decoded = DecodeDhcpSettingsBlock(block);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == s);
    EXPECT_EQ(RenderDhcpSettingsBlock(block), RenderDhcpSettings(s));

    EXPECT_FALSE(DecodeDhcpSettingsBlock(std::span(block).first(block.size() - 1)));
}

// An all-0xFF block still decodes: texts stop at their maximum lengths and counts stay within
// their arrays.
TEST(DhcpSettingsBlock, GarbageBlockDecodesWithinBounds) {
    std::vector<uint8_t> block(kDhcpSettingsBlockSize, 0xFF);
    auto decoded = DecodeDhcpSettingsBlock(block);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->poolStartText.size(), kAddressTextMax);
    EXPECT_EQ(decoded->options[0].text.size(), kOptionTextMax);
    EXPECT_LE(decoded->dns.size, decoded->dns.bytes.size());
    EXPECT_EQ(decoded->bootFiles.slots[0].Name().size(), kBootFileNameMax);
    EXPECT_LE(decoded->bootFiles.slots[0].length, kBootFileNameMax + 1);
    EXPECT_FALSE(RenderDhcpSettings(*decoded).empty());
}

// Each refused edit must return exactly its message and leave the settings equal to the copy taken
// before; only DHCP_Option1 to DHCP_Option10 are known, written without leading zeros.
TEST(DhcpConsoleFields, RefusalsKeepTheSettingsAndGiveTheMessage) {
    DhcpSettings s = Populated();
    const DhcpSettings before = s;
    struct Case {
        std::string field, text, message;
    } cases[] = {
        {"DHCP_Option2", "23|255",
         "23-Format Error\nDefault IP Time-to-live option should look like:\n23|X\t1 < X < 255"},
        {"DHCP_BootFile", "pxequilo.0", "Error: Boot File and DHCP Option 67 inconsistency\nParsed settings differ"},
        {"DHCP_IP_Mask", "255.0.255.0", "1-Format Error\nSubnet Mask option is invalid\nIncorrect bit pattern"},
        {"DHCP_StaticLease1", "01:02:03:04:05|1.2.3.4",
         "Format Error\nMAC Static Lease entries should look like:\n01:02:03:ab:bc:de|192.168.20.5 "},
        {"DHCP_DNS", std::string(270, '1'), "Format Error\nDHCP_DNS takes at most 269 characters"},
        {"DHCP_PoolSize", "70000", "Format Error\nDHCP_PoolSize must be a decimal number from 0 to 65535"},
        {"DHCP_NextServer", "Auto", "Format Error\nRequired a valid IP address like:\n192.168.20.20"},
        {"DHCP_Option11", "0|", "Unknown DHCP field DHCP_Option11"},
        {"DHCP_Option01", "0|", "Unknown DHCP field DHCP_Option01"},
    };
    for (const auto& c : cases) {
        Verdict verdict = SetDhcpField(s, c.field, c.text);
        EXPECT_EQ(verdict.message, c.message) << c.field;
        EXPECT_TRUE(s == before) << c.field;
    }
}

TEST(DhcpConsoleFields, Option67AndBootFileFollowEachOther) {
    DhcpSettings s = Populated();
    ASSERT_FALSE(s.option67.Empty());
    // Option3 holds the 67 entry in Populated.
    ASSERT_TRUE(SetDhcpField(s, "DHCP_Option3", "").ok);
    EXPECT_TRUE(s.option67.Empty()) << "clearing the 67 entry clears its table";
    ASSERT_TRUE(SetDhcpField(s, "DHCP_BootFile", "pxequilo.0").ok);
    EXPECT_EQ(SetDhcpField(s, "DHCP_Option4", "67|pxequilo.0").message,
              "67-Consistency Error\nDHCP Option 67 and Boot File parsed settings\ndo not match");

    // The fourth argument, as in the later check, lets mode 2 rewrite the boot file list and build
    // the overwrite table.
    ASSERT_TRUE(SetDhcpField(s, "DHCP_BINL_BM_Mode", "2", true).ok);
    EXPECT_EQ(s.bootFileText, ComposeBootFileList(2));
    EXPECT_EQ(s.bootFiles.slots[kArchEfiX8664].Name(), "\\BM\\MICROSOFT\\EFI64\\bootmgfw.efi");
    EXPECT_FALSE(s.overwrite252.Empty());
    // Mode 7 is accepted but stored as mode 1, which clears the overwrite table.
    ASSERT_TRUE(SetDhcpField(s, "DHCP_BINL_BM_Mode", "7").ok);
    EXPECT_EQ(s.bootManagerModeText, "1");
    EXPECT_TRUE(s.overwrite252.Empty());
}

TEST(DhcpConsoleFields, EditingABlock) {
    std::vector<uint8_t> block = EncodeDhcpSettingsBlock(DhcpSettings{});
    // "0x0a0B" is two bytes of data, so its encoded form is 2 + 2 = 4; the odd-length "0x0A0" is
    // refused, and the block keeps the earlier text.
    ASSERT_TRUE(SetDhcpFieldInBlock(block, "DHCP_Option5", "43|0x0a0B").ok);
    auto decoded = DecodeDhcpSettingsBlock(block);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->options[4].encoded.size, 4);
    Verdict refused = SetDhcpFieldInBlock(block, "DHCP_Option5", "43|0x0A0");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(DecodeDhcpSettingsBlock(block)->options[4].text == "43|0x0a0B");
    EXPECT_EQ(DhcpFieldNames().size(), 42u);
}

// Command 208 publishes the block as it stands and writes the texts and
// scalars to the settings file; reply 105 then hands the same block back.
TEST(DhcpConsoleHooks, StoreReplacesAndSaves) {
    test::ResetProcessSettings();
    TempDir dir;
    IniPath = dir.File("Quilo.ini");
    InstallCoreEntries();
    ASSERT_TRUE(StartService(kRegistry));
    // The Registry thread sets up its queue when it starts; wait until a write lands.
    ASSERT_TRUE(test::WaitUntil([&] {
        QueueSettingWrite("SOFTWARE\\QUILO", "Probe", "1", 2, kSettingText, IniPath);
        return dir.Read("Quilo.ini").find("Probe=1") != std::string::npos;
    }));

    // Statics, because the hook is a lambda that captures nothing.
    static const DhcpSettings* seenPrevious = nullptr;
    static int replacedCalls = 0;
    SetDhcpSettingsReplacedHook([](const DhcpSettings* previous, const DhcpSettings&) {
        seenPrevious = previous;
        ++replacedCalls;
    });
    DhcpSettings s = Populated();
    s.options[1].text = "23|255";  // stored as it stands, not validated again
    std::vector<uint8_t> block = EncodeDhcpSettingsBlock(s);
    StoreDhcpSettingsFromConsole(block.data(), block.size());
    EXPECT_EQ(replacedCalls, 1);
    // No settings existed before this store, so the hook sees no previous ones.
    EXPECT_EQ(seenPrevious, nullptr);
    ASSERT_TRUE(CurrentDhcpSettings());
    EXPECT_TRUE(*CurrentDhcpSettings() == s);
    EXPECT_EQ(DhcpSettingsBlockForConsole(), block);

    // A block of the wrong size is ignored: the hook is not called again.
    StoreDhcpSettingsFromConsole(block.data(), block.size() - 1);  // wrong size: ignored
    EXPECT_EQ(replacedCalls, 1);

    ASSERT_TRUE(test::WaitUntil([&] {
        return dir.Read("Quilo.ini").find("DHCP_MacFilter10=00:11:22:00:00:00|FF:FF:FF:00:00:00") != std::string::npos;
    }));
    std::string ini = dir.Read("Quilo.ini");
    for (const char* line : {"[DHCP]", "DHCP_Option2=23|255", "DHCP_Option3=67|pxequilo.0|9?efi64.efi",
                             "DHCP_PoolSize=20", "DHCP_LeaseTime=120", "DHCP_NextServer=192.168.20.5",
                             "DHCP_BINL_BM_Mode=3", "DHCP_StaticLease2=01:02:03:04:05:06|192.168.20.7"})
        EXPECT_NE(ini.find(line), std::string::npos) << line;

    // Loaded back from the file, the same texts give the same derived forms
    // (the refused entry is switched off again).
    DhcpLoadContext context;
    context.iniPath = IniPath;
    context.tftpRoot = dir.path();
    DhcpSettings reloaded = LoadDhcpSettings(context);
    EXPECT_EQ(reloaded.options[0], s.options[0]);
    // The refused "23|255" was saved as text but is switched off again on load.
    EXPECT_EQ(reloaded.options[1].text, "");
    EXPECT_EQ(reloaded.staticLeases, s.staticLeases);
    EXPECT_EQ(reloaded.macFilters, s.macFilters);
    EXPECT_EQ(reloaded.overwrite252, s.overwrite252);

    // Stops the Registry thread (clear its running flag, wake it, wait for it) and removes the
    // hook, so neither outlives this test.
    SetServiceRunning(kRegistry, false);
    WakeService(kRegistry);
    EXPECT_TRUE(WaitForServiceThread(kRegistry, 5000));
    SetDhcpSettingsReplacedHook(nullptr);
}

}  // namespace
}  // namespace quilo
