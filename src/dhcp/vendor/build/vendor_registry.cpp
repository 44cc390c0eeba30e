/*
 * Turns IEEE registry texts into ordered prefix-to-name maps and formats them as the vendor list.
 * Lines are visited one at a time. Only "(base 16)" records become entries, and for 36-bit
 * registries the preceding "(hex)" line supplies the first three bytes. Prefixes become
 * colon-separated upper-case hex. Organization names are cut at the first comma, stripped of
 * parenthesised text, filler and trailing qualifier words, joined capitalised and cut to 8
 * characters.
 */
#include "dhcp/vendor/build/vendor_registry.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace quilo::vendorbuild {
namespace {

// Tests ASCII only, unlike isalnum, so the locale plays no part and non-ASCII bytes split words.
bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string Lower(std::string_view word) {
    std::string out(word);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Words that never carry the name.
bool IsFillerWord(const std::string& lower) {
    static constexpr std::string_view words[] = {"the", "a", "an", "of", "and", "und"};
    for (std::string_view w : words)
        if (lower == w) return true;
    return false;
}

// Legal forms and trade words that only qualify the name that precedes them.
bool IsQualifierWord(const std::string& lower) {
    static constexpr std::string_view words[] = {
        "inc",           "incorporated", "corp",        "corporation",   "corporate",    "co",
        "company",       "ltd",          "limited",     "llc",           "lp",           "gmbh",
        "ag",            "ab",           "oy",          "as",            "sa",           "sas",
        "srl",           "spa",          "bv",          "nv",            "plc",          "pty",
        "pvt",           "kg",           "kk",          "mbh",           "sro",          "group",
        "holdings",      "technology",   "technologies", "tech",         "electronics",  "electronic",
        "electric",      "systems",      "system",      "semiconductor", "semiconductors", "communications",
        "communication", "networks",     "networking",  "international", "industrial",   "industries",
        "industry",      "ind",          "precision",   "mobile",        "device",       "devices",
        "solutions",     "products",     "enterprise",  "enterprises"};
    for (std::string_view w : words)
        if (lower == w) return true;
    return false;
}

// "CISCO" and "cisco" both read as "Cisco"; short acronyms ("HP", "IBM")
// and mixed-case words ("NetApp") keep their form.
std::string Capitalised(const std::string& word) {
    // All-upper words of up to 3 letters are kept as they are. Mixed-case words only get their
    // first letter raised, so "eBay" gives "EBay". Anything else is lowered and then capitalised.
    // The word is never empty, because Words pushes only non-empty words.
    bool hasLower = false, hasUpper = false;
    for (char c : word) {
        hasLower |= (c >= 'a' && c <= 'z');
        hasUpper |= (c >= 'A' && c <= 'Z');
    }
    std::string out = word;
    if (hasUpper && !hasLower && word.size() <= 3) return out;
    if (hasUpper && hasLower) {
        out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
        return out;
    }
    out = Lower(word);
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    // Text inside parentheses is skipped, and "(" itself ends the current word. A ")" with no open
    // "(" acts as a plain separator.
    int depth = 0;
    for (char c : text) {
        // The comma stops the scan even inside parentheses.
        if (c == ',') break;  // what follows a comma is a legal form or an aside
        if (c == '(') ++depth;
        if (c == ')' && depth > 0) {
            --depth;
            continue;
        }
        if (depth == 0 && IsAsciiAlnum(c)) {
            current += c;
            continue;
        }
        // Apostrophes join ("Ma'anshan" stays one word); other marks split.
        if (c == '\'' && !current.empty()) continue;
        if (!current.empty()) words.push_back(std::move(current));
        current.clear();
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty text is not hex, so an empty field is rejected.
bool AllHex(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (HexValue(c) < 0) return false;
    return true;
}

// Upper-case hex digits grouped in pairs with ":".
std::string ColonPairs(std::string_view hex) {
    // Expects an even count of hex digits; callers pass 6 or 12. For example, "a0b1c2" gives
    // "A0:B1:C2".
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i) out += ':';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
    }
    return out;
}

// One registry record line: "<field>  (<tag>)  <organization>".
bool SplitRecordLine(std::string_view line, std::string_view tag, std::string_view& field,
                     std::string_view& organization) {
    // Splits at the first occurrence of the tag and trims both sides.
    size_t at = line.find(tag);
    if (at == std::string_view::npos) return false;
    field = Trim(line.substr(0, at));
    organization = Trim(line.substr(at + tag.size()));
    return true;
}

template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
    // A trailing "\r" is removed so CRLF files read the same. A last line without "\n" is still
    // visited, and a final "\n" adds no empty line.
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        visit(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

// "Cisco Systems, Inc" gives the words [Cisco, Systems]; "Systems" is a qualifier after a kept
// word, so the result is "Cisco". "Hewlett Packard" builds "HewlettPackard", stops at 14
// characters and is cut to "HewlettP".
std::string AbbreviateVendorName(std::string_view organization) {
    std::vector<std::string> words = Words(organization);
    std::string name;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string lower = Lower(words[i]);
        if (IsFillerWord(lower)) continue;
        // A qualifier is kept when nothing precedes it: "The Tech Company" drops "The", keeps
        // "Tech" and skips "Company".
        if (!name.empty() && IsQualifierWord(lower)) continue;
        name += Capitalised(words[i]);
        if (name.size() >= 8) break;
    }
    // When every word is filler the first one is used, so "The A" gives "The". No words at all
    // gives "Unnamed".
    if (name.empty() && !words.empty()) name = Capitalised(words.front());
    if (name.empty()) name = "Unnamed";
    return name.substr(0, 8);
}

// The field must be exactly 6 hex digits. emplace keeps the first name for a prefix, but the count
// also includes duplicates.
int AddRegistry24(std::string_view text, VendorList& list) {
    int count = 0;
    ForEachLine(text, [&](std::string_view line) {
        std::string_view field, organization;
        if (!SplitRecordLine(line, "(base 16)", field, organization)) return;
        if (field.size() != 6 || !AllHex(field)) return;
        ++count;
        list.emplace(ColonPairs(field), AbbreviateVendorName(organization));
    });
    return count;
}

int AddRegistry36(std::string_view text, VendorList& list) {
    int count = 0;
    // Carried across lines and cleared at every "(hex)" line, so a malformed "(hex)" line blocks
    // the "(base 16)" lines after it.
    std::string oui;  // the "(hex)" line before each "(base 16)" range
    ForEachLine(text, [&](std::string_view line) {
        std::string_view field, organization;
        if (SplitRecordLine(line, "(hex)", field, organization)) {
            oui.clear();
            // Expects the form "70-B3-D5" and takes its 6 digits.
            if (field.size() == 8 && field[2] == '-' && field[5] == '-') {
                std::string digits{field[0], field[1], field[3], field[4], field[6], field[7]};
                if (AllHex(digits)) oui = digits;
            }
            return;
        }
        if (!SplitRecordLine(line, "(base 16)", field, organization) || oui.empty()) return;
        // "F2F000-F2FFFF": the first three digits complete the 36 bits.
        if (field.size() != 13 || field[6] != '-' || !AllHex(field.substr(0, 6))) return;
        std::string digits = oui + std::string(field.substr(0, 3)) + "000";
        ++count;
        list.emplace(ColonPairs(digits) + "/36", AbbreviateVendorName(organization));
    });
    return count;
}

// The 24-bit entries come first; within each map the key order sets the line order.
std::string FormatVendorList(const VendorList& list24, const VendorList& list36) {
    std::string out;
    out += "# MAC vendor names: IEEE MA-L (24-bit) and MA-S/IAB (36-bit) assignments,\n";
    out += "# names shortened to at most 8 characters.\n";
    out += "# <prefix> <name>; a user file QuiloDHCP_mac_evc.def beside the program\n";
    out += "# may add entries or rename 24-bit ones.\n";
    for (const auto& [prefix, name] : list24) out += prefix + "\t" + name + "\n";
    for (const auto& [prefix, name] : list36) out += prefix + "\t" + name + "\n";
    return out;
}

}  // namespace quilo::vendorbuild
