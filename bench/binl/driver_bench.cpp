// Builds the driver database of one WIA_RIS head and prints the time it took
// in milliseconds (the database is removed first, so every run builds).
// Usage: driver_bench ROOT HEAD
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "binl/driver_database.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: driver_bench ROOT HEAD\n");
        return 2;
    }
    const std::string root = argv[1];
    const std::string head = std::string("WIA_RIS/") + argv[2];
    std::filesystem::remove(root + "/" + head + "/_QUILO_/QuiloBINL.dat");
    const auto start = std::chrono::steady_clock::now();
    const int result = quilo::binl::BuildRisDatabase(root, head, "BENCH");
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f\n", ms);
    return result == 0 ? 0 : 1;
}
