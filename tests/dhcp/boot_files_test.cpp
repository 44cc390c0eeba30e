/*
 * Tests the parsers that turn a Boot File list of "arch?name" items joined by "|" into a
 * per-architecture BootFileTable, along with the option-67 and option-252 forms that fill the same
 * table shape. validateBootFile, validateDhcpOption and validateOverwrite252 each return a Verdict
 * whose message is compared against fixed refusal texts, and a refused Boot File leaves its table
 * empty. The Boot File and option-67 tables check each other: the validation run second receives
 * the other's table and refuses when they differ. Further cases cover the boot manager mode
 * helpers that compose lists, the architecture name and slot lookups, and the pass that marks
 * files present on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dhcp/config/boot_files.h"
#include "dhcp/config/dhcp_options.h"
#include "testkit/test_environment.h"

namespace quilo {
namespace {

// Expected refusal texts, compared in full (or by prefix) with Verdict::message, so any wording
// change in the validators must be copied here.
const std::string kBootFileFormat =
    "Error: Boot File wrong format:\n<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?Bootfile_9>\nIf arch_0 is "
    "not present Bootfile_0 is considered default. i.e.:\nBootfile\n0?Bootfile\npxequilo.0|6?\\EFI\\x86\\bootmgfw."
    "efi|9?\\EFI\\x64\\bootmgfw.efi\nSee RFC 4578 for Client System Architecture Type definitions\nBootfile_X length "
    "< 128\nTotal length < 512";
const std::string kBootFileCollision =
    "Error: Boot File parameter collision.\nSame architecture was declared more than once\n<arch_0?>Bootfile_0<|"
    "arch_1?Bootfile_1>...<|arch_9?Bootfile_9>";
// The Boot File and option-67 length messages differ only by the "67|" in front of the syntax
// line.
const std::string kBootFileNameLength =
    "67-Format Error\nPlease verify Bootfile_X length < 128\n<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?"
    "Bootfile_9>";
const std::string kBootFileInconsistency = "Error: Boot File and DHCP Option 67 inconsistency\nParsed settings differ";
const std::string kOption67Consistency = "67-Consistency Error\nDHCP Option 67 and Boot File parsed settings\ndo not match";
const std::string kOption67NameLength =
    "67-Format Error\nPlease verify Bootfile_X length < 128\n67|<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?"
    "Bootfile_9>";
const std::string kOption67Collision =
    "67-Format Error\nBootfile name option parameter collision.\nSame architecture was declared more than once\n67|"
    "<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?Bootfile_9>";

// A first item without an arch becomes the default, so every slot ends up declared: slots 6 and 9
// from their own items, and the rest copying the default with fromDefault set.
TEST(BootFileList, DefaultItemFillsUndeclaredSlots) {
    BootFileTable table;
    ASSERT_TRUE(validateBootFile("pxequilo.0|6?\\EFI\\x86\\bootmgfw.efi|9?\\EFI\\x64\\bootmgfw.efi", table).ok);
    for (int slot = 0; slot < kArchSlotCount; ++slot) {
        SCOPED_TRACE(slot);
        const auto& s = table.slots[slot];
        EXPECT_EQ(s.code, 0);
        EXPECT_EQ(s.declared, 1u);
        if (slot == 6 || slot == 9) {
            EXPECT_EQ(s.fromDefault, 0u);
            EXPECT_EQ(s.Name(), slot == 6 ? "\\EFI\\x86\\bootmgfw.efi" : "\\EFI\\x64\\bootmgfw.efi");
            EXPECT_EQ(s.length, 22);  // name plus its zero
        } else {
            EXPECT_EQ(s.fromDefault, 1u);
            EXPECT_EQ(s.Name(), "pxequilo.0");
            // "pxequilo.0" is 10 characters, plus its zero makes 11.
            EXPECT_EQ(s.length, 11);
        }
    }
}

// The "0i" and "9i" tags fill iPXE slots separate from plain 0 and 9. With no arch-less first item
// there is no default to copy into the other slots.
TEST(BootFileList, IpxeTagsAndNoDefault) {
    BootFileTable table;
    ASSERT_TRUE(validateBootFile("0?bios.0|0i?ipxe.0|9i?/efi/ipxe.efi|7?x", table).ok);
    EXPECT_EQ(table.slots[kArchIntelX86Pc].Name(), "bios.0");
    EXPECT_EQ(table.slots[kArchX86PcIpxe].Name(), "ipxe.0");
    EXPECT_EQ(table.slots[kArchEfiX8664Ipxe].Name(), "/efi/ipxe.efi");
    EXPECT_EQ(table.slots[kArchEfiBc].Name(), "x");
    EXPECT_EQ(table.slots[kArchEfiIa32].declared, 0u) << "without a default, undeclared slots stay empty";
}

TEST(BootFileList, RefusalsOfTheBootFileField) {
    // Text that is refused, paired with the message it must produce. "1i?a" is refused because
    // arch 1 takes no "i" tag, "10?a" because the arch number is past 9, and "6?a|6?b" even though
    // its first item parses.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"6?a|6?b", kBootFileCollision},
        {"0i?a|0i?b", kBootFileCollision},
        {"0?a|b", kBootFileFormat},  // only the first item may omit its arch
        {"", kBootFileFormat},
        {"|", kBootFileFormat},
        {"a b", kBootFileFormat},
        {"a\\\\b", kBootFileFormat},
        {"1i?a", kBootFileFormat},
        {"10?a", kBootFileFormat},
        {std::string(127, 'n'), kBootFileNameLength},  // 127 + the zero is over 127
        {std::string(128, 'n'), kBootFileNameLength},
        {"6?" + std::string(200, 'n'), kBootFileNameLength},
        {std::string(600, 'n'), kBootFileFormat},  // total length < 512
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        BootFileTable table;
        Verdict verdict = validateBootFile(c.text, table);
        EXPECT_FALSE(verdict.ok);
        EXPECT_EQ(verdict.message, c.message);
        // A refusal must not leave half-filled slots behind, even when earlier items parsed.
        EXPECT_TRUE(table.Empty());
    }
    BootFileTable table;
    // 126 characters plus the zero make 127, the longest name the Boot File field accepts.
    EXPECT_TRUE(validateBootFile(std::string(126, 'n'), table).ok);
}

// Option 67 stores a 127-character name with length 127, one more character than the Boot File
// field allows. The names go into the table, and the encoded option keeps only its code and a zero
// payload length.
TEST(BootFileList, Option67NameLimitIsOneLonger) {
    EncodedOption encoded;
    BootFileTable option67;
    ASSERT_TRUE(validateDhcpOption("67|" + std::string(127, 'n'), encoded, option67).ok);
    EXPECT_EQ(option67.slots[0].length, 127);
    EXPECT_EQ(option67.slots[0].code, 67);
    EXPECT_EQ(encoded.size, 2);
    EXPECT_EQ(encoded.Code(), 67);
    EXPECT_EQ(encoded.PayloadLength(), 0);

    BootFileTable other;
    EXPECT_EQ(validateDhcpOption("67|" + std::string(128, 'n'), encoded, other).message, kOption67NameLength);
    EXPECT_EQ(validateDhcpOption("67|6?a|6?b", encoded, other).message, kOption67Collision);
    // Only the first 50 characters are compared, so the rest of this format message may change
    // freely.
    EXPECT_EQ(validateDhcpOption("67|", encoded, other).message.substr(0, 50),
              "67-Format Error\nBootfile name option wrong format.");
}

// A Boot File table and an option-67 table never compare equal (code and
// length differ), so whichever is validated second is refused.
TEST(BootFileList, BootFileAndOption67ExcludeEachOther) {
    BootFileTable bootFiles;
    ASSERT_TRUE(validateBootFile("pxequilo.0", bootFiles).ok);
    EncodedOption encoded;
    // Kept as a copy so the refused validation can be checked for leaving the table it was given
    // unchanged.
    BootFileTable against = bootFiles;
    EXPECT_EQ(validateDhcpOption("67|pxequilo.0", encoded, against).message, kOption67Consistency);
    EXPECT_EQ(against, bootFiles);

    BootFileTable option67;
    ASSERT_TRUE(validateDhcpOption("67|pxequilo.0", encoded, option67).ok);
    // The reverse order: a Boot File checked against an option-67 table is refused with the Boot
    // File's own message.
    BootFileTable passed = option67;
    EXPECT_EQ(validateBootFile("pxequilo.0", passed).message, kBootFileInconsistency);

    // The same list twice in option 67 is consistent with itself.
    BootFileTable again = option67;
    EXPECT_TRUE(validateDhcpOption("67|pxequilo.0", encoded, again).ok);
    // A different name in option 67 no longer matches the stored table.
    EXPECT_FALSE(validateDhcpOption("67|other.0", encoded, again).ok);
}

TEST(BootFileList, BootManagerModesAndOverwrite) {
    // Only "2" and "3" select their own modes. Every other tested text, including empty and
    // non-numeric ones, gives mode 1.
    for (const char* text : {"4", "12", "", "0", "x", "1"}) EXPECT_EQ(BootManagerMode(text), 1) << text;
    EXPECT_EQ(BootManagerMode("2"), 2);
    EXPECT_EQ(BootManagerMode("3"), 3);

    // Mode 1 composes a default BIOS item plus items for 6, 7 and 9, where 7 and 9 name the same
    // file.
    EXPECT_EQ(ComposeBootFileList(1),
              "\\BM\\PXEQUILO\\BIOS\\pxequilo.0|6?\\BM\\PXEQUILO\\EFI32\\pxequilo.efi|7?\\BM\\PXEQUILO\\EFI64\\"
              "pxequilo.efi|9?\\BM\\PXEQUILO\\EFI64\\pxequilo.efi");
    EXPECT_EQ(ComposeBootFileList(3),
              "\\BM\\PXEQUILO\\BIOS\\pxequilo.0|6?\\BM\\MICROSOFT\\EFI32\\bootmgfw.efi|7?\\BM\\MICROSOFT\\EFI64\\"
              "bootmgfw.efi|9?\\BM\\MICROSOFT\\EFI64\\bootmgfw.efi");
    EXPECT_EQ(ComposeOverwrite252(1), "");
    BootFileTable bootFiles;
    // The composed mode-2 list must itself pass the Boot File validator.
    EXPECT_TRUE(validateBootFile(ComposeBootFileList(2), bootFiles).ok);

    BootFileTable overwrite;
    overwrite.slots[3].declared = 1;  // cleared before parsing
    // validateOverwrite252 clears the whole table before parsing, so slot 3 loses the mark set
    // above.
    ASSERT_TRUE(validateOverwrite252(ComposeOverwrite252(2), overwrite).ok);
    EXPECT_EQ(overwrite.slots[3].declared, 0u);
    EXPECT_EQ(overwrite.slots[kArchEfiX8664].Name(), "\\BM\\MICROSOFT\\EFI64\\bcd");
    EXPECT_EQ(overwrite.slots[kArchEfiX8664].code, 252);
    // 23 is the character count of the name alone. Unlike the Boot File slots, no terminating zero
    // is counted here.
    EXPECT_EQ(overwrite.slots[kArchEfiX8664].length, 23);
    EXPECT_EQ(overwrite.slots[kArchEfiIa32].Name(), "\\BM\\MICROSOFT\\EFI32\\bcd");

    // A name with a drive-letter form is refused with the format message, compared only by its
    // first 40 characters.
    EXPECT_EQ(validateOverwrite252("252|6?C:\\bcd", overwrite).message.substr(0, 40),
              "Error: BINL Option 252 Overwrite format:");
    EXPECT_EQ(validateOverwrite252("252|6?a|6?b", overwrite).message,
              "Error: BINL Option 252 Overwrite collision.\nSame architecture was declared more than once\n252|"
              "<arch_0?>BCD_0<|arch_1?BCD_1>...<|arch_9?BCD_9>");
}

// ArchLogName gives a quoted name for known codes and "-" for codes out of range on either side.
// ArchSlotFor picks the iPXE slot only where one exists: 7 with the flag goes to kArchEfiBcIpxe,
// 12 falls back to kArchIntelX86Pc, and 1 ignores the flag.
TEST(BootFileList, ArchitectureNamesAndSlots) {
    EXPECT_STREQ(ArchLogName(0), "\"Intel x86PC\"");
    EXPECT_STREQ(ArchLogName(9), "\"EFI x86-64\"");
    EXPECT_STREQ(ArchLogName(12), "-");
    EXPECT_STREQ(ArchLogName(-1), "-");
    EXPECT_EQ(ArchSlotFor(7, true), kArchEfiBcIpxe);
    EXPECT_EQ(ArchSlotFor(7, false), kArchEfiBc);
    EXPECT_EQ(ArchSlotFor(12, true), kArchIntelX86Pc);
    EXPECT_EQ(ArchSlotFor(1, true), kArchNecPc98);
}

// Backslashed names are looked up as paths under the root, so "\EFI\x64\boot.efi" is found at
// EFI/x64/boot.efi. A found file's size is stored in blocks rounded up, so a 1-byte file still
// counts as one block.
TEST(BootFileList, ExistencePassMarksFoundFiles) {
    test::TempDir root;
    root.Write("pxequilo.0", std::string(513, 'x'));
    std::filesystem::create_directories(root.File("EFI/x64"));
    root.Write("EFI/x64/boot.efi", "1");
    BootFileTable bootFiles;
    ASSERT_TRUE(validateBootFile("pxequilo.0|9?\\EFI\\x64\\boot.efi|6?missing.efi", bootFiles).ok);
    BootFileTable option67;
    MarkExistingBootFiles(root.path(), bootFiles, option67);
    EXPECT_EQ(bootFiles.slots[0].exists, 1u);
    EXPECT_EQ(bootFiles.slots[0].size, 2u);  // 513 bytes: two blocks
    EXPECT_EQ(bootFiles.slots[9].exists, 1u);
    EXPECT_EQ(bootFiles.slots[9].size, 1u);
    EXPECT_EQ(bootFiles.slots[6].exists, 0u);
    EXPECT_TRUE(option67.Empty()) << "undeclared option-67 slots take nothing";
}

}  // namespace
}  // namespace quilo
