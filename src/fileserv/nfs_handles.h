#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quilo::fileserv {

// A file handle, as NFS version 3 and MOUNT version 3 carry it (version 2 and
// MOUNT version 1 use the first 32 bytes):
//
//   bytes 0..3    entry index, little-endian
//   bytes 4..31   tag: SipHash-2-4 of the index under a key drawn at start
//   bytes 32..63  zero
//
// Only a handle that this run issued is accepted, byte for byte: a guessed
// index, a handle of an earlier run (another key) or one whose entry was
// removed is stale, so a client can never reach a file that took over an old
// handle's index.
inline constexpr size_t kHandleSize = 64;
inline constexpr size_t kShortHandleSize = 32;
using FileHandle = std::array<uint8_t, kHandleSize>;

// Paths are relative to the export root, "/"-separated, "" for the root.
class HandleTable {
public:
    HandleTable();

    // The handle of a path, making an entry when there is none.
    FileHandle GetHandle(const std::string& path);
    // The entry id of a path (fileid of its attributes), making one when needed.
    uint64_t GetId(const std::string& path);
    // The path of a handle of `length` bytes (64, or 32 for version 2), or
    // none when the handle was not issued by this run or its entry is stale.
    std::optional<std::string> GetPath(const uint8_t* handle, size_t length);
    // The file at `path` went away: its handles become stale.
    void Remove(const std::string& path);
    // `from` now lives at `to`: its entry moves, and so do the entries below
    // it (a folder); an entry that stood at `to` (or below) becomes stale.
    void Rename(const std::string& from, const std::string& to);
    size_t Size() const;

private:
    static constexpr size_t kBlock = 1024;
    struct Entry {
        std::string path;
        bool stale = false;
    };
    uint32_t IndexOf(const std::string& path);  // with the lock held
    FileHandle MakeHandle(uint32_t index) const;
    Entry& At(uint32_t index) { return (*blocks_[index / kBlock])[index % kBlock]; }
    void Unindex(uint32_t index);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<std::array<Entry, kBlock>>> blocks_;
    uint32_t count_ = 0;
    std::unordered_map<std::string, uint32_t> byPath_;
    uint64_t key_[2];
};

// SipHash-2-4 of `length` bytes under a 128-bit key.
uint64_t SipHash24(const uint64_t key[2], const uint8_t* data, size_t length);

// The process's table, shared by MOUNT and NFS.
HandleTable& Handles();

}  // namespace quilo::fileserv
