// Build tool: turns the IEEE registries into the vendor list "Quilo.evc" and
// packs it as the 7z archive (LZMA) that the program carries.
//
//   quilo_vendor_archive --oui24 FILE [--oui36 FILE]... --output ARCHIVE [--list TEXT]
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/seven_zip.h"
#include "dhcp/vendor/build/vendor_registry.h"

namespace {

// Reads the whole file as binary. It fails only when the file cannot be opened.
bool ReadFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    content = text.str();
    return true;
}

// Truncates any existing file. A failed open or a short write leaves the stream failed, and the
// function then returns false.
bool WriteFile(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files24, files36;
    std::string output, listOutput;
    // Options are read in pairs. A last option without a value is skipped, so "--oui24 a --output"
    // ends with no output and prints the usage.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        // --oui24 and --oui36 may repeat and accumulate. For --output and --list the last value
        // given wins.
        if (option == "--oui24") files24.push_back(argv[i + 1]);
        else if (option == "--oui36") files36.push_back(argv[i + 1]);
        else if (option == "--output") output = argv[i + 1];
        else if (option == "--list") listOutput = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    // At least one 24-bit registry and an output path are required; the 36-bit registries are
    // optional.
    if (files24.empty() || output.empty()) {
        std::fprintf(stderr, "usage: %s --oui24 FILE [--oui36 FILE]... --output ARCHIVE [--list TEXT]\n", argv[0]);
        return 2;
    }
    quilo::vendorbuild::VendorList list24, list36;
    // The same read-and-add steps run for both registry kinds, each with its own file list, map
    // and parser.
    for (const auto& [files, list, add] :
         {std::tuple{&files24, &list24, &quilo::vendorbuild::AddRegistry24},
          std::tuple{&files36, &list36, &quilo::vendorbuild::AddRegistry36}}) {
        for (const std::string& path : *files) {
            std::string text;
            if (!ReadFile(path, text)) {
                std::fprintf(stderr, "cannot read %s (Debian package ieee-data)\n", path.c_str());
                return 1;
            }
            // A readable file that yields no assignment line stops the build, so a file of another
            // format cannot slip through as empty.
            if (add(text, *list) == 0) {
                std::fprintf(stderr, "%s holds no assignments\n", path.c_str());
                return 1;
            }
        }
    }
    // The text is formatted once. The same bytes go into the archive and, when --list is given,
    // into the plain list file.
    std::string list = quilo::vendorbuild::FormatVendorList(list24, list36);
    std::string error;
    // The archive holds the single entry "Quilo.evc", compressed with LZMA. An empty result means
    // failure, and the reason is left in error.
    std::vector<uint8_t> archive = quilo::Write7zArchive({{"Quilo.evc", list}}, quilo::SevenZipCoder::Lzma, &error);
    if (archive.empty()) {
        std::fprintf(stderr, "cannot pack the vendor list: %s\n", error.c_str());
        return 1;
    }
    if (!WriteFile(output, archive.data(), archive.size()) ||
        (!listOutput.empty() && !WriteFile(listOutput, list.data(), list.size()))) {
        std::fprintf(stderr, "cannot write %s\n", output.c_str());
        return 1;
    }
    // These counts are map sizes, so a prefix seen twice is counted once and the totals can be
    // below what the Add functions returned.
    std::printf("vendor list: %zu 24-bit and %zu 36-bit entries, %zu bytes packed\n", list24.size(),
                list36.size(), archive.size());
    return 0;
}
