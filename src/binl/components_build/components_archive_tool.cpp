// Build tool: packs the boot programs that the BINL service writes under the
// TFTP root into the 7z archive (LZMA) that the program carries.
//
//   quilo_components_archive --members LIST --output ARCHIVE [--manifest FILE]
//
// LIST holds one member a line: its path inside the archive, a blank, and the
// file it is read from. Empty lines and lines starting with "#" are skipped.
// The manifest lists what the archive holds, one member a line: its CRC-32
// (8 hex digits), its size, its path, separated by one blank. With it the
// service sees that the files on disk are already the shipped ones without
// unpacking the archive.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/seven_zip.h"
#include "binl/crc32.h"

namespace {

bool ReadFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    content = text.str();
    return static_cast<bool>(in) || in.eof();
}

bool ReadMembers(const std::string& listPath, std::vector<quilo::ArchiveMember>& members) {
    std::ifstream list(listPath);
    if (!list) {
        std::fprintf(stderr, "cannot read the member list %s\n", listPath.c_str());
        return false;
    }
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t blank = line.find(' ');
        if (blank == std::string::npos || blank == 0 || blank + 1 >= line.size()) {
            std::fprintf(stderr, "bad member line: %s\n", line.c_str());
            return false;
        }
        quilo::ArchiveMember member{line.substr(0, blank), {}};
        const std::string source = line.substr(blank + 1);
        if (!ReadFile(source, member.content) || member.content.empty()) {
            std::fprintf(stderr, "cannot read %s (for %s)\n", source.c_str(), member.path.c_str());
            return false;
        }
        members.push_back(std::move(member));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string listPath, output, manifestPath;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--members") listPath = argv[i + 1];
        else if (option == "--output") output = argv[i + 1];
        else if (option == "--manifest") manifestPath = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (listPath.empty() || output.empty()) {
        std::fprintf(stderr, "usage: %s --members LIST --output ARCHIVE [--manifest FILE]\n", argv[0]);
        return 2;
    }
    std::vector<quilo::ArchiveMember> members;
    if (!ReadMembers(listPath, members)) return 1;
    std::string error;
    const std::vector<uint8_t> archive = quilo::Write7zArchive(members, quilo::SevenZipCoder::Lzma, &error);
    if (archive.empty()) {
        std::fprintf(stderr, "cannot pack the boot components: %s\n", error.c_str());
        return 1;
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", output.c_str());
        return 1;
    }
    if (!manifestPath.empty()) {
        std::ofstream manifest(manifestPath, std::ios::trunc);
        for (const quilo::ArchiveMember& m : members) {
            char line[64];
            std::snprintf(line, sizeof line, "%08x %zu ", quilo::binl::Crc32Of(m.content.data(), m.content.size()),
                          m.content.size());
            manifest << line << m.path << '\n';
        }
        if (!manifest) {
            std::fprintf(stderr, "cannot write %s\n", manifestPath.c_str());
            return 1;
        }
    }
    std::printf("boot components: %zu members, %zu bytes packed\n", members.size(), archive.size());
    return 0;
}
