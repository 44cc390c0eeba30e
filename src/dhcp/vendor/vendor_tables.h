#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilo {

// 24-bit prefixes (OUIs) to names of at most 8 characters, in 256 buckets
// chosen by the prefix's third byte. A later entry renames an earlier one.
class OuiTable {
public:
    static constexpr size_t kBuckets = 256;
    static constexpr size_t kMaxName = 8;

    void Insert(const std::array<uint8_t, 3>& prefix, std::string_view name);
    std::optional<std::string> Find(const std::array<uint8_t, 3>& prefix) const;
    void Clear();
    size_t Size() const { return size_; }

private:
    struct Record {
        std::array<uint8_t, 3> prefix;
        std::string name;
    };
    std::array<std::vector<Record>, kBuckets> buckets_;
    size_t size_ = 0;
};

// 36-bit prefixes (the six bytes cleared after bit 36) to names of at most 63
// characters, in 2048 buckets chosen by a hash of the 36 bits. The first entry
// for a prefix wins; later ones are dropped.
class PrefixTable36 {
public:
    static constexpr size_t kBuckets = 2048;
    static constexpr size_t kMaxName = 63;

    // False when the prefix was already present.
    bool Insert(const std::array<uint8_t, 6>& prefix, std::string_view name);
    std::optional<std::string> Find(const std::array<uint8_t, 6>& prefix) const;
    void Clear();
    size_t Size() const { return size_; }

    static size_t BucketOf(const std::array<uint8_t, 6>& prefix);

private:
    struct Record {
        std::array<uint8_t, 6> prefix;
        std::string name;
    };
    std::array<std::vector<Record>, kBuckets> buckets_;
    size_t size_ = 0;
};

// The six bytes with every bit after the first 36 cleared.
std::array<uint8_t, 6> Prefix36Of(const uint8_t* mac);

}  // namespace quilo
