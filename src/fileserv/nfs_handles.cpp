/*
 * Keeps the process-wide table that turns relative paths into NFS file handles and back. Each path
 * gets an index into blocks of entries. The handle is that index followed by a SipHash-2-4 tag
 * under a random per-process key. GetPath accepts a handle only when it matches the recomputed
 * bytes and its entry is not stale. Remove and Rename keep the table in step with changes made
 * through the server, and every public method takes the table's mutex.
 */
#include "fileserv/nfs_handles.h"

#include <sys/random.h>

#include <cstring>

namespace quilo::fileserv {

namespace {

// Only called with shifts between 13 and 32, so both shifts stay below 64.
uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void SipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
    v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
}

// p[0] is the lowest byte: 01 02 00 00 00 00 00 00 loads as 0x0201.
uint64_t LoadLe64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// getrandom may return fewer bytes than asked. The loop advances past what arrived and asks again,
// retrying failed calls, until n bytes are filled.
void RandomBytes(void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        const ssize_t got = ::getrandom(p, n, 0);
        if (got <= 0) continue;
        p += got;
        n -= static_cast<size_t>(got);
    }
}

bool StartsBelow(const std::string& path, const std::string& folder) {
    // "a/b" is below "a", while "ab" and "a" itself are not.
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

uint64_t SipHash24(const uint64_t key[2], const uint8_t* data, size_t length) {
    uint64_t v0 = 0x736f6d6570736575ull ^ key[0], v1 = 0x646f72616e646f6dull ^ key[1];
    uint64_t v2 = 0x6c7967656e657261ull ^ key[0], v3 = 0x7465646279746573ull ^ key[1];
    // Counts the bytes in whole 8-byte blocks: a 13-byte input has 8 bytes in blocks and 5 in the
    // final word.
    const size_t whole = length & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8) {
        const uint64_t m = LoadLe64(data + i);
        v3 ^= m;
        SipRound(v0, v1, v2, v3);
        SipRound(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The final word holds the length's low byte at the top and the leftover bytes below it.
    // MakeHandle's 5-byte input goes entirely into this word, as 5 << 56 plus bytes 0 to 4.
    uint64_t last = uint64_t{length & 0xff} << 56;
    for (size_t i = 0; i < (length & 7); ++i) last |= uint64_t{data[whole + i]} << (8 * i);
    v3 ^= last;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) SipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// A fresh key per process makes handles from an earlier run fail the tag check.
HandleTable::HandleTable() { RandomBytes(key_, sizeof key_); }

FileHandle HandleTable::MakeHandle(uint32_t index) const {
    FileHandle handle{};
    for (int i = 0; i < 4; ++i) handle[i] = static_cast<uint8_t>(index >> (8 * i));
    // 28 tag bytes from four hashes of (index, part).
    for (uint8_t part = 0; part < 4; ++part) {
        const uint8_t input[5] = {handle[0], handle[1], handle[2], handle[3], part};
        const uint64_t h = SipHash24(key_, input, sizeof input);
        // Part 0 fills bytes 4 to 11, part 1 bytes 12 to 19, part 2 bytes 20 to 27, and part 3
        // only bytes 28 to 31. Bytes 32 to 63 stay zero from the value-initialised array.
        for (int i = 0; i < 8 && 4 + part * 8 + i < 32; ++i) handle[4 + part * 8 + i] = static_cast<uint8_t>(h >> (8 * i));
    }
    return handle;
}

uint32_t HandleTable::IndexOf(const std::string& path) {
    const auto found = byPath_.find(path);
    if (found != byPath_.end()) return found->second;
    // A new block of 1024 entries is added when count_ reaches a multiple of kBlock, so index 1024
    // opens the second block. Blocks are held by pointer, so existing entries do not move when
    // blocks_ grows. Indexes are never reused.
    if (count_ % kBlock == 0) blocks_.push_back(std::make_unique<std::array<Entry, kBlock>>());
    const uint32_t index = count_++;
    At(index).path = path;
    byPath_.emplace(path, index);
    return index;
}

FileHandle HandleTable::GetHandle(const std::string& path) {
    std::lock_guard lock(mutex_);
    return MakeHandle(IndexOf(path));
}

uint64_t HandleTable::GetId(const std::string& path) {
    std::lock_guard lock(mutex_);
    // fileid 0 means "none" to some clients: ids start at 1.
    return uint64_t{IndexOf(path)} + 1;
}

std::optional<std::string> HandleTable::GetPath(const uint8_t* handle, size_t length) {
    if (length != kHandleSize && length != kShortHandleSize) return std::nullopt;
    // Index 261 arrives as bytes 05 01 00 00.
    const uint32_t index = handle[0] | (uint32_t{handle[1]} << 8) | (uint32_t{handle[2]} << 16) |
                           (uint32_t{handle[3]} << 24);
    std::lock_guard lock(mutex_);
    // Checked before At, so no unallocated block is touched.
    if (index >= count_) return std::nullopt;
    const FileHandle expected = MakeHandle(index);
    // A 32-byte handle is compared against the first 32 bytes of the recomputed one: the index and
    // 28 tag bytes.
    if (std::memcmp(expected.data(), handle, length) != 0) return std::nullopt;
    Entry& entry = At(index);
    if (entry.stale) return std::nullopt;
    return entry.path;
}

void HandleTable::Unindex(uint32_t index) {
    Entry& entry = At(index);
    const auto found = byPath_.find(entry.path);
    // The map is left alone when it points at another entry, such as a newer entry that took the
    // same path after this one went stale.
    if (found != byPath_.end() && found->second == index) byPath_.erase(found);
}

void HandleTable::Remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto found = byPath_.find(path);
    if (found == byPath_.end()) return;
    // The entry keeps its index and path but no longer resolves. A later lookup of the same path
    // makes a new index.
    At(found->second).stale = true;
    byPath_.erase(found);
}

void HandleTable::Rename(const std::string& from, const std::string& to) {
    if (from == to) return;
    std::lock_guard lock(mutex_);
    std::vector<std::pair<uint32_t, std::string>> moved;
    // Targets are staled first, because doing the move first would let this pass stale the entries
    // just moved to `to`.
    for (uint32_t index = 0; index < count_; ++index) {
        Entry& entry = At(index);
        if (entry.stale) continue;
        if (entry.path == to || StartsBelow(entry.path, to)) {
            Unindex(index);
            entry.stale = true;
        }
    }
    for (uint32_t index = 0; index < count_; ++index) {
        Entry& entry = At(index);
        if (entry.stale) continue;
        if (entry.path == from || StartsBelow(entry.path, from)) {
            Unindex(index);
            // Renaming "a/b" to "c" turns "a/b/x" into "c/x".
            moved.emplace_back(index, to + entry.path.substr(from.size()));
        }
    }
    // New paths are applied only after the scan, so the scan matches old paths alone.
    for (auto& [index, path] : moved) {
        At(index).path = path;
        byPath_[path] = index;
    }
}

size_t HandleTable::Size() const {
    std::lock_guard lock(mutex_);
    // Stale entries are counted as well.
    return count_;
}

HandleTable& Handles() {
    // Built on the first call, so the key is drawn once per process.
    static HandleTable table;
    return table;
}

}  // namespace quilo::fileserv
