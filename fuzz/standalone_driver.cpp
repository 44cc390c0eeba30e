// Runs a fuzz target without libFuzzer: first every file named on the command
// line (a directory: every file in it), then --runs=N inputs built from a fixed seed: random bytes of random
// length, and mutations (flipped, inserted, deleted and cut bytes) of the
// inputs seen so far. Deterministic, so a failure repeats.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Mutate(Bytes input, std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < edits; ++i) {
        switch (rng() % 5) {
            case 0:
                if (!input.empty()) input[rng() % input.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1: input.insert(input.begin() + (input.empty() ? 0 : rng() % input.size()), static_cast<uint8_t>(byte(rng))); break;
            case 2:
                if (!input.empty()) input.erase(input.begin() + rng() % input.size());
                break;
            case 3:
                if (!input.empty()) input.resize(rng() % input.size());
                break;
            default:
                if (!input.empty()) input[rng() % input.size()] = static_cast<uint8_t>(byte(rng));
                break;
        }
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 10000;
    std::vector<Bytes> pool;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0) {
            runs = std::strtol(argv[i] + 7, nullptr, 10);
            continue;
        }
        // A directory stands for the files in it (a corpus), in name order.
        std::vector<std::filesystem::path> files;
        std::error_code error;
        if (std::filesystem::is_directory(argv[i], error)) {
            for (const auto& entry : std::filesystem::directory_iterator(argv[i], error))
                if (entry.is_regular_file()) files.push_back(entry.path());
            std::sort(files.begin(), files.end());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(data.data(), data.size());
            pool.push_back(std::move(data));
        }
    }
    std::mt19937 rng(20261212);
    for (long run = 0; run < runs; ++run) {
        Bytes input;
        if (pool.empty() || rng() % 3 == 0) {
            input.resize(rng() % (rng() % 4 == 0 ? 4096 : 300));
            for (auto& b : input) b = static_cast<uint8_t>(rng());
        } else {
            input = Mutate(pool[rng() % pool.size()], rng);
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
        if (pool.size() < 256) pool.push_back(std::move(input));
        else pool[rng() % pool.size()] = std::move(input);
    }
    std::printf("%ld runs passed\n", runs);
    return 0;
}
