/*
 * Two bucketed tables map hardware-address prefixes to short vendor names. OuiTable picks a bucket
 * by the prefix's third byte, PrefixTable36 by a hash of its 36 bits, and each bucket is a vector
 * scanned in order. Names are cut to the table's kMaxName before they are stored, size_ counts
 * distinct prefixes, and Clear swaps every bucket with an empty vector so that its memory is
 * released, not just emptied.
 */
#include "dhcp/vendor/vendor_tables.h"

namespace quilo {

void OuiTable::Insert(const std::array<uint8_t, 3>& prefix, std::string_view name) {
    std::vector<Record>& bucket = buckets_[prefix[2]];
    std::string_view kept = name.substr(0, kMaxName);
    for (Record& record : bucket) {
        if (record.prefix == prefix) {
            // A repeated prefix only replaces the stored name, so size_ stays unchanged.
            record.name.assign(kept);
            return;
        }
    }
    bucket.push_back({prefix, std::string(kept)});
    ++size_;
}

std::optional<std::string> OuiTable::Find(const std::array<uint8_t, 3>& prefix) const {
    for (const Record& record : buckets_[prefix[2]])
        if (record.prefix == prefix) return record.name;
    return std::nullopt;
}

void OuiTable::Clear() {
    for (auto& bucket : buckets_) std::vector<Record>().swap(bucket);
    size_ = 0;
}

size_t PrefixTable36::BucketOf(const std::array<uint8_t, 6>& prefix) {
    // The 36 significant bits: four bytes and the high half of the fifth.
    uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = (bits << 8) | prefix[i];
    // Example: prefix 70 B3 D5 12 34 00 gives 0x70B3D512 after the loop, then 0x70B3D5123 once the
    // high half of 0x34 is appended.
    bits = (bits << 4) | (prefix[4] >> 4);
    // Fibonacci hashing: the top 11 bits of the product spread the blocks
    // that a registry hands out in runs under one OUI over all buckets.
    return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - 11));
}

bool PrefixTable36::Insert(const std::array<uint8_t, 6>& prefix, std::string_view name) {
    std::vector<Record>& bucket = buckets_[BucketOf(prefix)];
    for (const Record& record : bucket)
        if (record.prefix == prefix) return false;
    bucket.push_back({prefix, std::string(name.substr(0, kMaxName))});
    ++size_;
    return true;
}

std::optional<std::string> PrefixTable36::Find(const std::array<uint8_t, 6>& prefix) const {
    for (const Record& record : buckets_[BucketOf(prefix)])
        if (record.prefix == prefix) return record.name;
    return std::nullopt;
}

void PrefixTable36::Clear() {
    for (auto& bucket : buckets_) std::vector<Record>().swap(bucket);
    size_ = 0;
}

std::array<uint8_t, 6> Prefix36Of(const uint8_t* mac) {
    // Addresses that share their first 36 bits give one key, e.g. 00:11:22:33:4A:BC gives
    // 00:11:22:33:40:00.
    return {mac[0], mac[1], mac[2], mac[3], static_cast<uint8_t>(mac[4] & 0xF0), 0};
}

}  // namespace quilo
