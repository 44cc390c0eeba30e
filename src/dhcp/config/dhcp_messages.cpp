/*
 * Builds every message that the DHCP option validators return, plus the fixed texts for the other
 * DHCP fields, from constant tables keyed by option code. BuildFamilies walks the same tables to
 * map each of the 256 codes to an OptionFamily. A code's place in a table therefore decides both
 * how it is checked and which words its errors use. ShapeError and ValueError pick a message by
 * searching the tables in a fixed order; group codes and codes found in no table fall back to the
 * group texts or the general format text. FamilyOf builds its map on its first call and reuses it
 * afterwards.
 */
#include "dhcp/config/dhcp_messages.h"

#include <array>

#include "core/log.h"

namespace quilo::dhcp_text {
namespace {

// Entry of a lookup table: an option code and the text that fills that code's messages. Find
// matches on the code member.
struct CodeText {
    uint8_t code;
    const char* text;
};

// Reason after "<code>-Option Error\n".
constexpr CodeText kRefused[] = {
    {1, "Subnet Mask option should be defined above on its own field"},
    {3, "Router Option should be defined above on its own field"},
    {6, "Domain Name Server Option should be defined above on its own field"},
    {15, "Domain Name option should be defined above on its own field"},
    {50, "Requested IP Address is a client-only option"},
    {51, "IP Address Lease Time is a server-handled option"},
    {52, "Option Overload is not implemented"},
    {53, "DHCP Message Type is a server-handled option"},
    {54, "Server Identifier is a server-handled option"},
    {55, "Parameter Request List is a client-only option"},
    {56, "Message is a server-handled option"},
    {57, "Maximum DHCP Message Size is a client-only option"},
    {58, "Renewal (T1) Time Value is a server-handled option"},
    {59, "Rebinding (T2) Time Value is a server-handled option"},
    {61, "Client-identifier is a client-only option"},
    {77, "User Class is a client-only option"},
    {80, "Rapid Commit is a server-handled/not implemented option"},
    {81, "DHCP Client FQDN is a client-only option"},
    {82, "Relay Agent Information is a relay-handled option"},
    {90, "Authentication Option is not implemented"},
    {91, "Client-last-transaction-time is a server-handled/not implemented option"},
    {92, "Associated-ip is a server-handled/not implemented option"},
    {93, "Client System Architecture Type is a client-only option"},
    {94, "Client Network Interface Identifier is a client-only option"},
    {97, "Client Machine Identifier is a client-only option"},
    {118, "Subnet Selection is a client-only option"},
    {124, "V-I Vendor Class is a client-only option"},
    {125, "V-I Vendor-specific Information is a client-only option"},
    {255, "END is a server-handled option"},
};

// Address-list options. The text is the option name used in both the "should look like" and the
// "invalid IP address/es" messages. Code 68 is listed here, so it maps to kAddressList, but both
// message functions test for 68 first and give it a text that also shows the empty form "68|".
constexpr CodeText kAddressLists[] = {
    {4, "Time Server"},
    {5, "Name Server"},
    {7, "Log Server"},
    {8, "Cookie Server"},
    {9, "LPR Server"},
    {10, "Impress Server"},
    {11, "Resource Location Server"},
    {41, "Network Information Server"},
    {42, "Network Time Protocol Server"},
    {44, "NetBIOS over TCP/IP Name Server"},
    {45, "NetBIOS over TCP/IP Datagram Distribution Server"},
    {48, "X Window System Font Server"},
    {49, "X Window System Display Manager"},
    {65, "Network Information Service+ Servers"},
    {68, "Mobile IP Home Agent"},
    {69, "Simple Mail Transport Protocol (SMTP) Server"},
    {70, "Post Office Protocol (POP3) Server"},
    {71, "Network News Transport Protocol (NNTP) Server"},
    {72, "Default World Wide Web (WWW) Server"},
    {73, "Default Finger Server"},
    {74, "Default Internet Relay Chat (IRC) Server"},
    {75, "StreetTalk Server"},
    {76, "StreetTalk Directory Assistance (STDA) Server"},
    {85, "NDS Servers"},
    {89, "BCMCS Control Server Domain Name List"},
};

constexpr CodeText kSingleAddresses[] = {
    {16, "Swap Server"},
    {28, "Broadcast Address"},
    {32, "Router Solicitation Address"},
};

// Address pairs: name and example line.
struct PairText {
    uint8_t code;
    const char* name;
    const char* example;
};
// Each pair option carries its whole example line, which ShapeError and ValueError print after
// their own headers.
constexpr PairText kAddressPairs[] = {
    {21, "Policy Filter", "21|192.168.20.20,255.255.255.0, ..."},
    {33, "Static Route", "33|192.168.20.20,10.0.0.1, ..."},
};

// Classless route codes. Code 121's messages use the fixed subject "Classless Route option"
// instead of this text, so only 249 prints its table text.
constexpr CodeText kClassless[] = {
    {121, "Classless Route"},
    {249, "Classless Route option (MS)"},
};

// Text options: the subject that stands before " invalid".
constexpr CodeText kTexts[] = {
    {12, "Host Name option"},
    {14, "Host Name option"},
    {17, "Root Path option"},
    {18, "Extensions Path option"},
    {40, "Network Information Service Domain option"},
    {47, "NetBIOS over TCP/IP Scope option"},
    {60, "Vendor class identifier option"},
    {62, "NetWare/IP Domain Name option"},
    {64, "NetWare/IP Domain Name option"},
    {66, "TFTP server name option"},
    {86, "NDS Tree Name option"},
    {87, "NDS Context option"},
    {98, "User Authentication Protocol option"},
    {100, "Timezone option for DHCPv4"},
    {101, "Timezone option for DHCPv4"},
    {252, "Proxy Autodiscovery"},
};

// Hexadecimal-only options. Code 123 also appends a minimum-length line to its shape message, and
// HexFamily refuses its payloads under 16 bytes with CoordinateLciTooShort.
constexpr CodeText kHexes[] = {
    {43, "Vendor-specific information"},
    {63, "NetWare/IP Information"},
    {78, "SLP Directory Agent"},
    {79, "SLP Service Scope"},
    {83, "iSNS"},
    {88, "Multicast Service Controller Domain Name \nlist"},
    {99, "DHCP Civic Location"},
    {119, "Domain Search"},
    {120, "SIP Server DHCP"},
    {122, "CableLabs Client Configuration"},
    {123, "Coordinate LCI"},
};

// Inclusive range of codes that accept hexadecimal or raw text. label is printed before "Format
// Error", kind names the option class, and example is the code shown in the sample lines.
struct GroupText {
    uint8_t first;
    uint8_t last;
    const char* label;
    const char* kind;
    int example;
};
// No code in these ranges appears in any other table, so BuildFamilies leaves all of them at the
// kHexOrText default. For example, code 140 falls in 136-248 and is reported as "136-248 Format
// Error" with the sample "136|0x010203abcdef ...".
constexpr GroupText kGroups[] = {
    {84, 84, "84", "Unassigned", 84},
    {95, 96, "95-96", "Unassigned", 95},
    {102, 115, "102-115", "Unassigned", 102},
    {126, 127, "126-127", "Unassigned", 126},
    {128, 135, "128-135", "PXE", 128},
    {136, 248, "136-248", "Custom", 136},
    {250, 251, "250-251", "Custom", 250},
    {253, 254, "253-254", "Custom", 253},
};

// Boolean options. Their only accepted payloads are 0 and 1, and their single message is built
// from this name.
constexpr CodeText kFlags[] = {
    {19, "IP Forwarding Enable/Disable"},
    {20, "Non-Local Source Routing Enable/Disable"},
    {27, "All Subnets are Local"},
    {29, "Perform Mask Discovery"},
    {30, "Mask Supplier"},
    {31, "Perform Router Discovery"},
    {34, "Trailer Encapsulation"},
    {36, "Ethernet Encapsulation"},
    {39, "TCP Keepalive Garbage"},
    {116, "Auto-Configure"},
};

// Numbers have one message each, whole.
constexpr CodeText kNumbers[] = {
    {2, "2-Format Error\nTime Offset option should look like:\n2|X\t-39600 <= X <= 43200"},
    {13, "13-Format Error\nBoot File Size option should look like:\n13|X\t0 <= X <= 65535"},
    {22, "22-Format Error\nMaximum Datagram Reassembly Size option should look like:\n22|X\t0 <= X <= 65535"},
    {23, "23-Format Error\nDefault IP Time-to-live option should look like:\n23|X\t1 < X < 255"},
    {24, "24-Format Error\nPath MTU Aging Timeout option should look like:\n24|X\t0 <= X <= 4294967295"},
    {26, "26-Format Error\nInterface MTU option should look like:\n26|X\t68 <= X <= 65535"},
    {35, "35-Format Error\nARP Cache Timeout Option option should look like:\n35|X\t0 <= x <= 4294967295"},
    {37, "37-Format Error\nTCP Default TTL option should look like:\n37|X\t1 <= x <= 255"},
    {38, "38-Format Error\nTCP Keepalive Interval Option option should look like:\n38|X\t0 <= x <= 4294967295"},
    {46, "46-Format Error\nNetBIOS over TCP/IP Node Type option should look like:\n46|X\tX is 1,2,4 or 8"},
};

// Number-list options have two complete messages. shape is used when the entry does not match the
// list pattern, and value is used when an item is out of range or the list grows too long.
struct ListText {
    uint8_t code;
    const char* shape;
    const char* value;
};
constexpr ListText kNumberLists[] = {
    {25, "25-Format Error\nPath MTU Plateau Table option should look like:\n25|X1,X2, ...\t68 <= Xn <= 65535",
     "25-Format Error\nPath MTU Plateau Table option invalid parameter/es\nSee example:\n25|X1,X2, ...\t68 <= Xn <= "
     "65535"},
    {117,
     "117-Format Error\nName Service Search option should look like:\n117|0,6,41, ... (ordered list of DHCP name "
     "options)",
     "117-Format Error\nName Service Search option invalid parameter/es\nSee example:\n117|0,6,41, ...  (ordered list "
     "of DHCP name options)"},
};

// Linear search over any table whose entries have a code member. It returns the first match, so a
// duplicated code in one table resolves to its earlier row.
template <typename Table>
const auto* Find(const Table& table, uint8_t code) {
    for (const auto& entry : table)
        if (entry.code == code) return &entry;
    // The cast gives the null return the same pointer type as &entry. Both return statements of a
    // function with a deduced return type must deduce one type, and a bare nullptr would deduce
    // std::nullptr_t.
    return static_cast<decltype(&table[0])>(nullptr);
}

// Returns the group whose inclusive range holds code, or null for every code outside kGroups.
const GroupText* FindGroup(uint8_t code) {
    for (const auto& group : kGroups)
        if (code >= group.first && code <= group.last) return &group;
    return nullptr;
}

// Every code starts as kHexOrText. The two fixed codes are set next, and then each table
// overwrites its codes. If a code were listed in two tables, the later loop's family would win.
std::array<OptionFamily, 256> BuildFamilies() {
    std::array<OptionFamily, 256> families{};
    families.fill(OptionFamily::kHexOrText);
    families[0] = OptionFamily::kPad;
    families[67] = OptionFamily::kBootFileName;
    for (const auto& e : kRefused) families[e.code] = OptionFamily::kRefused;
    for (const auto& e : kAddressLists) families[e.code] = OptionFamily::kAddressList;
    for (const auto& e : kSingleAddresses) families[e.code] = OptionFamily::kSingleAddress;
    for (const auto& e : kAddressPairs) families[e.code] = OptionFamily::kAddressPairs;
    for (const auto& e : kClassless) families[e.code] = OptionFamily::kClasslessRoutes;
    for (const auto& e : kTexts) families[e.code] = OptionFamily::kText;
    for (const auto& e : kHexes) families[e.code] = OptionFamily::kHex;
    for (const auto& e : kFlags) families[e.code] = OptionFamily::kFlag;
    for (const auto& e : kNumbers) families[e.code] = OptionFamily::kNumber;
    for (const auto& e : kNumberLists) families[e.code] = OptionFamily::kNumberList;
    return families;
}

// Passes a format with %d and %s placeholders, together with its arguments, on to FormatMessage.
std::string Text(const char* format, auto... args) { return FormatMessage(format, args...); }

// Shared by the shape and value messages of both classless-route codes.
constexpr const char* kClasslessExample = "121|10.27.129.0,255.255.255.0,192.168.20.1, ...";

}  // namespace

// The map lives in a function-local static, so it is built once on the first call. A uint8_t index
// cannot go past the 256 entries.
OptionFamily FamilyOf(uint8_t code) {
    static const std::array<OptionFamily, 256> families = BuildFamilies();
    return families[code];
}

// Returned when an entry does not start with a code and "|", and as the last fallback of
// ShapeError and the group functions.
const char* const kGeneralFormat =
    "Format Error\nA DHCP Option must begin with its decimal code (0-255) immediately \nfollowed by the separator | "
    "and the option payload (w/o Length\nbyte). Option format depends on option's code.\ni.e.\t9|192.168.20.20\t9|"
    "192.168.20.20,192.168.20.25,...\n\t23|10\t\t18|/dhcp/moreoptions\n\t117|0,6,...\t99|0x1234567890abcdefABCDEF..."
    "\n\tetc.";

// For example, 53 yields "53-Option Error\nDHCP Message Type is a server-handled option". A code
// outside kRefused gets the header with nothing after the line break.
std::string RefusedCode(uint8_t code) {
    const auto* entry = Find(kRefused, code);
    return std::to_string(code) + "-Option Error\n" + (entry ? entry->text : "");
}

// Codes 0 and 68 have fixed texts and are tested first. The rest are looked up table by table, so
// each code finds the table its family came from. Numbers and number lists return stored whole
// messages, and group codes go to GroupHexError. Refused codes and 67, which appear in none of the
// searched tables, get kGeneralFormat.
std::string ShapeError(uint8_t code) {
    if (code == 0) return "0-Format Error\nPad option should look like:\n0|";
    if (code == 68)
        return "68-Format Error\nMobile IP Home Agent option should look like:\n68|  or  68|192.168.20.20  or  "
               "68|192.168.20.20,192.168.20.25 ...";
    if (const auto* e = Find(kAddressLists, code))
        return Text("%d-Format Error\n%s option should look like:\n%d|192.168.20.20  or  %d|192.168.20.20,"
                    "192.168.20.25 ...",
                    code, e->text, code, code);
    if (const auto* e = Find(kSingleAddresses, code))
        return Text("%d-Format Error\n%s option should look like:\n%d|192.168.20.%s", code, e->text, code,
                    code == 28 ? "255" : "20");
    if (const auto* e = Find(kAddressPairs, code))
        return Text("%d-Format Error\n%s option should look like:\n%s", code, e->name, e->example);
    if (const auto* e = Find(kClassless, code))
        return Text("%d-Format Error\n%s should look like:\n%d|<-subnet1->,<-mask1->,<-router1->, ...\n%s", code,
                    code == 121 ? "Classless Route option" : e->text, code, kClasslessExample);
    // For example, code 17 gives "17-Format Error\nRoot Path option invalid\nSee
    // example:\n17|text\t1 < text Length < 255".
    if (const auto* e = Find(kTexts, code))
        return Text("%d-Format Error\n%s invalid\nSee example:\n%d|text\t1 < text Length < 255", code, e->text, code);
    if (const auto* e = Find(kHexes, code))
        return Text("%d-Format Error\n%s option should look like:\n%d|0x010203abcdef ...%s", code, e->text, code,
                    code == 123 ? "\nOption payload min length=16" : "");
    if (const auto* e = Find(kFlags, code))
        return Text("%d-Format Error\n%s option should look like:\n%d|X\tX is 1 or 0", code, e->text, code);
    if (const auto* e = Find(kNumbers, code)) return e->text;
    if (const auto* e = Find(kNumberLists, code)) return e->shape;
    if (FindGroup(code)) return GroupHexError(code);
    return kGeneralFormat;
}

// Only address families, classless routes and number lists have a separate value message. Every
// other code gets the same text that ShapeError returns for it.
std::string ValueError(uint8_t code) {
    if (code == 68)
        return "68-Format Error\nMobile IP Home Agent option invalid IP address/es\nSee example:\n68|  or  "
               "68|192.168.20.20  or  68|192.168.20.20,192.168.20.25 ...";
    if (const auto* e = Find(kAddressLists, code))
        return Text("%d-Format Error\n%s option invalid IP address/es\nSee example:\n%d|192.168.20.20  or  "
                    "%d|192.168.20.20,192.168.20.25 ...",
                    code, e->text, code, code);
    if (const auto* e = Find(kSingleAddresses, code))
        return Text("%d-Format Error\n%s option invalid IP address/es\nSee example:\n%d|192.168.20.%s", code, e->text,
                    code, code == 28 ? "255" : "20");
    if (const auto* e = Find(kAddressPairs, code))
        return Text("%d-Format Error\n%s option invalid IP address/es\nSee example:\n%s", code, e->name, e->example);
    if (const auto* e = Find(kClassless, code))
        return Text("%d-Format Error\n%s invalid IP address/es\nSee example:\n%d|<-subnet1->,<-mask1->,<-router1->, "
                    "...\n%s",
                    code, code == 121 ? "Classless Route option" : e->text, code, kClasslessExample);
    if (const auto* e = Find(kNumberLists, code)) return e->value;
    // The other families have a single message.
    return ShapeError(code);
}

// HexFamily uses this fixed text when code 123's hexadecimal payload decodes to fewer than 16
// bytes.
std::string CoordinateLciTooShort() {
    return "123-Format Error\nCoordinate LCI option too short\nOption payload min length=16";
}

// Used when an entry in a group code starts like hexadecimal but fails the full hexadecimal
// pattern. A code outside every group gets kGeneralFormat.
std::string GroupHexError(uint8_t code) {
    const auto* g = FindGroup(code);
    if (!g) return kGeneralFormat;
    return Text("%s Format Error\n%s option HEX input should look like:\n%d|0x010203abcdef ...", g->label, g->kind,
                g->example);
}

// Used when a non-hexadecimal payload in a group code is empty or longer than kOptionPayloadMax.
// For example, code 250 gives "250-251 Format Error\nCustom options only support HEX or
// uninterpreted ASCII input", followed by samples for code 250.
std::string GroupTextError(uint8_t code) {
    const auto* g = FindGroup(code);
    if (!g) return kGeneralFormat;
    return Text("%s Format Error\n%s options only support HEX or uninterpreted ASCII input\nSee examples:\n%d|text\t1 "
                "< text Length < 255\n%d|0x010203abcdef ...",
                g->label, g->kind, g->example, g->example);
}

// Option 67 messages. BootFileNameFamily chooses among the four according to the result of
// parseBootFileList, and uses kOption67Format for a pattern or length failure.
const char* const kOption67Format =
    "67-Format Error\nBootfile name option wrong format.\n67|<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?"
    "Bootfile_9>\nIf arch_0 is not present Bootfile_0 is considered default. i.e.:\n67|Bootfile\n67|0?Bootfile\n67|"
    "pxequilo.0|6?\\EFI\\x86\\bootmgfw.efi|9?\\EFI\\x64\\bootmgfw.efi\nSee RFC 4578 for Client System Architecture "
    "Type definitions\nBootfile_X length < 128\nTotal length < 255";
const char* const kOption67Collision =
    "67-Format Error\nBootfile name option parameter collision.\nSame architecture was declared more than once\n67|"
    "<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?Bootfile_9>";
const char* const kOption67NameLength =
    "67-Format Error\nPlease verify Bootfile_X length < 128\n67|<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?"
    "Bootfile_9>";
const char* const kOption67Consistency = "67-Consistency Error\nDHCP Option 67 and Boot File parsed settings\ndo not match";

// Boot File field messages. They use the same arch?name list layout as option 67, but this format
// text states a total length bound of 512 instead of 255.
const char* const kBootFileFormat =
    "Error: Boot File wrong format:\n<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?Bootfile_9>\nIf arch_0 is "
    "not present Bootfile_0 is considered default. i.e.:\nBootfile\n0?Bootfile\npxequilo.0|6?\\EFI\\x86\\bootmgfw."
    "efi|9?\\EFI\\x64\\bootmgfw.efi\nSee RFC 4578 for Client System Architecture Type definitions\nBootfile_X length "
    "< 128\nTotal length < 512";
const char* const kBootFileCollision =
    "Error: Boot File parameter collision.\nSame architecture was declared more than once\n<arch_0?>Bootfile_0<|"
    "arch_1?Bootfile_1>...<|arch_9?Bootfile_9>";
const char* const kBootFileNameLength =
    "67-Format Error\nPlease verify Bootfile_X length < 128\n<arch_0?>Bootfile_0<|arch_1?Bootfile_1>...<|arch_9?"
    "Bootfile_9>";
const char* const kBootFileInconsistency = "Error: Boot File and DHCP Option 67 inconsistency\nParsed settings differ";

// Messages for option 252 lists of BCD paths per architecture, in the same layout as the boot file
// lists.
const char* const kOverwriteFormat =
    "Error: BINL Option 252 Overwrite format:\n252|<arch_0?>BCD_0<|arch_1?BCD_1>...<|arch_9?BCD_9>\nIf arch_0 is not "
    "present BCD_0 is considered default. i.e.:\nBCD\n0?BCD\n6?\\EFI\\BCD|7?\\EFI\\BCD|9?\\EFI\\BCD\nSee RFC 4578 for "
    "Client System Architecture Type definitions\nBCD_X length < 128\nTotal length < 255";
const char* const kOverwriteCollision =
    "Error: BINL Option 252 Overwrite collision.\nSame architecture was declared more than once\n252|<arch_0?>BCD_0<|"
    "arch_1?BCD_1>...<|arch_9?BCD_9>";
const char* const kOverwriteNameLength =
    "Error: BINL Option 252 Overwrite format:\nPlease verify BCD_X length < 128\n252|<arch_0?>BCD_0<|arch_1?BCD_1>..."
    "<|arch_9?BCD_9>";

// Messages for the single-address, subnet mask, router and name server fields, which sit outside
// the option entries.
const char* const kAddressShape = "Format Error\nRequired a valid IP address like:\n192.168.20.20";
const char* const kAddressInvalid = "Format Error\nInvalid IP address\nSee example:\n192.168.20.20";
const char* const kMaskInvalidDotted = "1-Format Error\nSubnet Mask option is invalid\nSee example:\n255.255.255.0";
const char* const kMaskBitPattern = "1-Format Error\nSubnet Mask option is invalid\nIncorrect bit pattern";
const char* const kMaskInvalidPrefix = "1-Format Error\nSubnet Mask option is invalid\nSee example:\n/24";
const char* const kMaskRequired = "1-Format Error\nDHCP requires a valid Subnet Mask like:\n255.255.255.0 or /24";
const char* const kRoutersShape =
    "3-Format Error\nRouter option should look like:\n192.168.20.1  or  192.168.20.1,192.168.20.3, ...";
const char* const kRoutersInvalid =
    "3-Format Error\nRouter option invalid IP address/es\nSee example:\n192.168.20.1  or  192.168.20.1,192.168.20.3, "
    "...";
const char* const kDnsShape =
    "6-Format Error\nDomain Name Server option should look like:\n192.168.20.1  or  192.168.20.1,192.168.20.3, ...";
const char* const kDnsInvalid =
    "6-Format Error\nDomain Name Server option invalid IP address/es\nSee example:\n192.168.20.30  or  "
    "192.168.20.30,192.168.20.33, ...";

// Messages for static lease entries (MAC|address) and MAC filter entries (MAC with an optional
// mask).
const char* const kStaticLeaseShape =
    "Format Error\nMAC Static Lease entries should look like:\n01:02:03:ab:bc:de|192.168.20.5 ";
const char* const kStaticLeaseAddress = "Format Error\nMAC Static Lease entry has an invalid IP";
const char* const kMacFilterShape =
    "Format Error\nMAC Filter entries should look like:\nMAC[|MASK]\n01:02:03:AB:BC:DE[|FF:FF:FF:FF:FF:00] ";
const char* const kMacFilterMatchesAll = "Format Error\nMASK=00:00:00:00:00:00\nmatches all possible MACs";

const char* const kBlockWrongSize = "Format Error\nThe DHCP settings block has the wrong size";

// For example, "DHCP_Foo" gives "Unknown DHCP field DHCP_Foo".
std::string UnknownField(const std::string& field) { return "Unknown DHCP field " + field; }

// For example, ("Boot File", 128) gives "Format Error\nBoot File takes at most 128 characters".
std::string TextTooLong(const std::string& field, size_t limit) {
    return "Format Error\n" + field + " takes at most " + std::to_string(limit) + " characters";
}

// Both bounds are printed in plain decimal, so a negative low bound appears with its minus sign.
std::string NumberOutOfRange(const std::string& field, long long low, long long high) {
    return "Format Error\n" + field + " must be a decimal number from " + std::to_string(low) + " to " +
           std::to_string(high);
}

}  // namespace quilo::dhcp_text
