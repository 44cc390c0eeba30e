/*
 * Decides what the command line asks for before any service starts. Help and version text go to
 * stdout and return 0. A token that is neither a known option nor the value after -i, -l, -s or -u
 * prints the usage text to stderr and returns 2. --check-config reads the settings file and runs
 * every DHCP entry through the same validators the service uses, returning 0 when none is refused
 * and 1 otherwise. Any other valid line returns -1, leaving start-up to the caller.
 */
#include "app/command_line.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "core/paths.h"
#include "core/settings.h"
#include "core/settings_store.h"
#include "core/version.h"
#include "dhcp/config/console_fields.h"
#include "dhcp/config/dhcp_settings.h"

namespace quilo::app {

namespace {

// The options the program knows: a letter with a value, or a word alone.
bool TakesValue(const std::string& token) {
    // These four options consume the token that follows them, whatever it holds.
    return token == "-i" || token == "-l" || token == "-s" || token == "-u";
}
bool IsWordOption(const std::string& token) {
    return token == "-kill" || token == "-uninstall" || token == "--check-config" || token == "--help" ||
           token == "-h" || token == "--version";
}

// The search starts at 1, so tokens[0], the program name, is never matched, and a word counts
// wherever it stands.
bool HasToken(const std::vector<std::string>& tokens, const char* word) {
    for (size_t i = 1; i < tokens.size(); ++i) {
        if (tokens[i] == word) return true;
    }
    return false;
}

// Each DHCP entry of the file checked with the validators the service and the
// console use, in the order the console shows them (the Boot File before the
// options, so that a clash with option 67 is told as the service sees it).
int CheckDhcpEntries(std::ostream& out) {
    DhcpSettings settings;
    // Bit 0x200 of the services mask is passed to every validator as binl.
    const bool binl = (CurrentSettings()->QUILO_Services & 0x200) != 0;
    int refused = 0;
    for (const std::string& name : DhcpFieldNames()) {
        char text[2048] = {};
        // A zero return skips the name, so only entries read from the file are checked.
        if (ReadSetting("SOFTWARE\\QUILO\\DHCP", name, text, sizeof text, kSettingText, IniPath) == 0) continue;
        // Forces a terminator even if the value filled all 2048 bytes.
        text[sizeof text - 1] = '\0';
        Verdict verdict = SetDhcpField(settings, name, text, binl);
        if (verdict) continue;
        out << name << "=" << text << ": " << verdict.message << "\n";
        ++refused;
    }
    return refused;
}

int CheckConfiguration() {
    IniPath = ComputeIniPath();
    // An unreadable file is reported with errno and returns 1 before any settings load.
    if (::access(IniPath.c_str(), R_OK) != 0) {
        std::cerr << "quilo: cannot read " << IniPath << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    LoadSettings();
    int refused = CheckDhcpEntries(std::cout);
    if (refused == 0) {
        std::cout << IniPath << ": no refused entries\n";
        return 0;
    }
    // For example, three refusals print "<path>: 3 refused entries" and return 1.
    std::cout << IniPath << ": " << refused << " refused " << (refused == 1 ? "entry" : "entries") << "\n";
    return 1;
}

}  // namespace

std::string UsageText() {
    return "usage: quilo [-i FILE] [-l LEVEL] [-s DIRECTORY] [-u USER]\n"
           "       quilo -kill | --check-config [-i FILE] | --help | --version\n"
           "  -i FILE         settings file (a bare name is taken beside the program)\n"
           "  -l LEVEL        log level, 0 (errors) to 15 (everything); 8 by default\n"
           "  -s DIRECTORY    working directory: the TFTP root in use\n"
           "  -u USER         become USER once the fixed ports are bound\n"
           "  -kill           stop the running instance\n"
           "  --check-config  check the settings file as the services would, start nothing\n"
           "  --help          this text\n"
           "  --version       version and the origin of the files carried inside\n"
           "See quilo(8) and quilo-console(1).\n";
}

std::string VersionText() {
    return std::string(kProgramTitle) +
           "\n"
           "Carries data built from Debian packages at build time: the MAC vendor list\n"
           "from the IEEE registries (ieee-data) and the network boot programs from the\n"
           "syslinux packages (pxelinux, syslinux-common, syslinux-efi; GPL-2). Their\n"
           "source and copyright notices come with those packages; installed copies of\n"
           "the notices are in /usr/share/doc/quilo/third-party/.\n";
}

int HandleCommandLine(const std::vector<std::string>& tokens) {
    // Help is checked before validation, so "--help --bogus" still prints usage and returns 0.
    if (HasToken(tokens, "--help") || HasToken(tokens, "-h")) {
        std::cout << UsageText();
        return 0;
    }
    if (HasToken(tokens, "--version")) {
        std::cout << VersionText();
        return 0;
    }
    for (size_t i = 1; i < tokens.size(); ++i) {
        // A value option that ends the line has no value, so it falls through to the error: "quilo
        // -i" returns 2.
        if (TakesValue(tokens[i]) && i + 1 < tokens.size()) {
            ++i;
            continue;
        }
        if (IsWordOption(tokens[i])) continue;
        std::cerr << "quilo: unknown option or missing value: " << tokens[i] << "\n" << UsageText();
        return 2;
    }
    if (HasToken(tokens, "--check-config")) {
        // Every -i followed by a value overwrites QUILO_INI, so the last one wins.
        for (size_t i = 1; i + 1 < tokens.size(); ++i) {
            if (tokens[i] == "-i") ::setenv("QUILO_INI", tokens[i + 1].c_str(), 1);
        }
        return CheckConfiguration();
    }
    return -1;
}

}  // namespace quilo::app
