/*
 * Builds a minimal UEFI application image with the mingw-w64 cross tools and returns its bytes.
 * The image has an entry point that returns zero and resources compiled from a generated .rc
 * script. Results are cached per (version, mui, styleSheet) in a process-wide map behind a mutex.
 * A combination that built once is never rebuilt in the process.
 */
#include "testkit/pe_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#include "testkit/test_environment.h"

namespace quilo::test {
namespace {

std::string VersionText(uint64_t v) {
    std::ostringstream out;
    // Prints the four 16-bit fields, most significant first, as .rc syntax expects;
    // 0x000A000000010002 gives "10,0,1,2".
    out << (v >> 48) << ',' << ((v >> 32) & 0xFFFF) << ',' << ((v >> 16) & 0xFFFF) << ',' << (v & 0xFFFF);
    return out.str();
}

}  // namespace

std::string BuildPeFixture(const PeFixtureSpec& spec) {
    static std::mutex lock;
    static std::map<std::tuple<uint64_t, bool, bool>, std::string> built;
    // The lock is held across the whole build, so a second caller with the same key waits, then
    // takes the cached copy instead of building again.
    std::lock_guard guard(lock);
    const auto key = std::make_tuple(spec.version, spec.mui, spec.styleSheet);
    if (auto it = built.find(key); it != built.end()) return it->second;

    TempDir dir;
    dir.Write("entry.s", ".globl efi_main\nefi_main:\n  xor %eax, %eax\n  ret\n");
    dir.Write("payload", "fixture resource\n");
    std::string rc;
    if (spec.version) {
        rc += "1 VERSIONINFO\nFILEVERSION " + VersionText(spec.version) + "\nPRODUCTVERSION " +
              VersionText(spec.version) + "\nBEGIN\nEND\n";
    }
    if (spec.mui) rc += "1 MUI \"payload\"\n";
    if (spec.styleSheet) rc += "BOOTMGR.XSL 23 \"payload\"\n";
    // With nothing requested, a lone RCDATA entry keeps the script from being empty.
    if (rc.empty()) rc = "2 RCDATA \"payload\"\n";
    dir.Write("fixture.rc", rc);
    // Runs inside the temporary directory so the relative file names resolve there; subsystem 10
    // is the PE value for an EFI application.
    const std::string command = "cd '" + dir.path() +
                                "' && x86_64-w64-mingw32-as entry.s -o entry.o"
                                " && x86_64-w64-mingw32-windres --preprocessor=cpp -i fixture.rc -o res.o"
                                " && x86_64-w64-mingw32-ld --subsystem 10 -e efi_main entry.o res.o -o fixture.efi";
    const int status = std::system(command.c_str());
    if (status != 0) {
        ADD_FAILURE() << "cannot build a PE fixture (Debian binutils-mingw-w64-x86-64 and cpp): " << command;
        // A failure is not cached, so a later call tries the build again.
        return {};
    }
    std::string bytes = dir.Read("fixture.efi");
    built[key] = bytes;
    return bytes;
}

}  // namespace quilo::test
