/*
 * Encodes and decodes XDR. I_Stream reads big-endian words and byte runs from a borrowed buffer;
 * O_Stream writes them into a fixed-capacity buffer plus an optional bulk buffer; opaque and
 * string read length-prefixed, four-byte-padded fields from an I_Stream. Both streams fail softly:
 * a read past the end or a write beyond capacity sets a sticky flag and returns without touching
 * memory, so callers can check once at the end.
 */
#include "fileserv/rpc_xdr.h"

#include <cstring>

namespace quilo::fileserv {

namespace {

uint32_t LoadBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void StoreBe32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

}  // namespace

const uint8_t* I_Stream::Take(size_t n) {
    // Comparing n with the bytes left, rather than pos_ + n with size_, cannot overflow; after a
    // failure every later take fails too and the stream reads as exhausted.
    if (failed_ || n > size_ - pos_) {
        failed_ = true;
        pos_ = size_;
        return nullptr;
    }
    const uint8_t* at = data_ + pos_;
    pos_ += n;
    return at;
}

bool I_Stream::Read32(uint32_t& value) {
    const uint8_t* p = Take(4);
    // A failed read yields 0, so a caller that ignores the result never sees an uninitialized
    // value.
    value = p ? LoadBe32(p) : 0;
    return p != nullptr;
}

bool I_Stream::Read64(uint64_t& value) {
    const uint8_t* p = Take(8);
    value = p ? (uint64_t{LoadBe32(p)} << 32) | LoadBe32(p + 4) : 0;
    return p != nullptr;
}

bool I_Stream::ReadBytes(void* out, size_t n) {
    const uint8_t* p = Take(n);
    if (p && n) std::memcpy(out, p, n);
    return p != nullptr;
}

bool I_Stream::Skip(size_t n) { return Take(n) != nullptr; }

O_Stream::O_Stream() : O_Stream(kOutputBufferSize) {}

O_Stream::O_Stream(size_t capacity) : buffer_(new uint8_t[capacity]), capacity_(capacity) {}

bool O_Stream::Fits(size_t n) {
    // Same overflow-free comparison; the overflow flag then stays set until Reset or a shortening
    // Truncate.
    if (n <= capacity_ - pos_) return true;
    overflowed_ = true;
    return false;
}

void O_Stream::Advance(size_t n) {
    pos_ += n;
    // Length is the high-water mark, so seeking back to patch a word, such as the record mark,
    // does not shorten the output.
    if (pos_ > length_) length_ = pos_;
}

void O_Stream::Write32(uint32_t value) {
    if (!Fits(4)) return;
    StoreBe32(buffer_.get() + pos_, value);
    Advance(4);
}

void O_Stream::Write64(uint64_t value) {
    if (!Fits(8)) return;
    StoreBe32(buffer_.get() + pos_, static_cast<uint32_t>(value >> 32));
    StoreBe32(buffer_.get() + pos_ + 4, static_cast<uint32_t>(value));
    Advance(8);
}

void O_Stream::WriteBytes(const void* data, size_t n) {
    if (!Fits(n)) return;
    if (n) std::memcpy(buffer_.get() + pos_, data, n);
    Advance(n);
}

void O_Stream::WriteOpaque(const void* data, size_t n) {
    // Rounds up to a multiple of four: 5 bytes pad to 8, so 4 + 8 = 12 bytes are checked up front
    // and the field is never written in part.
    const size_t padded = (n + 3) & ~size_t{3};
    if (n > UINT32_MAX || !Fits(4 + padded)) return;
    Write32(static_cast<uint32_t>(n));
    WriteBytes(data, n);
    static constexpr uint8_t kZeros[4] = {};
    WriteBytes(kZeros, padded - n);
}

uint8_t* O_Stream::Reserve(size_t n) {
    if (!Fits(n)) return nullptr;
    uint8_t* at = buffer_.get() + pos_;
    Advance(n);
    return at;
}

bool O_Stream::Seek(int64_t offset, int origin) {
    int64_t base = 0;
    switch (origin) {
        case 0: base = 0; break;
        case 1: base = static_cast<int64_t>(pos_); break;
        case 2: base = static_cast<int64_t>(length_); break;
        default: return false;
    }
    const int64_t target = base + offset;
    // Positions beyond the written length are refused, so a seek cannot leave a gap of unwritten
    // bytes.
    if (target < 0 || target > static_cast<int64_t>(length_)) return false;
    pos_ = static_cast<size_t>(target);
    return true;
}

uint8_t* O_Stream::Bulk() {
    // Allocated on first use and kept across Reset and Truncate.
    if (!bulk_) bulk_.reset(new uint8_t[kBulkBufferSize]);
    return bulk_.get();
}

void O_Stream::Truncate(size_t length) {
    bulkLength_ = 0;
    if (length >= length_) return;
    length_ = length;
    if (pos_ > length_) pos_ = length_;
    overflowed_ = false;
}

void O_Stream::Reset() {
    bulkLength_ = 0;
    pos_ = 0;
    length_ = 0;
    overflowed_ = false;
}

bool opaque::Read(I_Stream& in, uint32_t maxLength) {
    uint32_t length = 0;
    if (!in.Read32(length)) return false;
    // The second test catches lengths near UINT32_MAX whose padded size wraps around to a smaller
    // value.
    if (length > maxLength || XdrPadded(length) < length) {
        in.Skip(in.BytesLeft() + 1);  // fails the stream
        return false;
    }
    const uint8_t* p = in.Take(XdrPadded(length));
    if (!p) return false;
    storage_.reset();
    // The field points into the input buffer without a copy, so it is valid only as long as that
    // record's bytes are.
    data_ = p;
    length_ = length;
    return true;
}

void opaque::Set(const void* data, uint32_t length) {
    storage_.reset();
    data_ = static_cast<const uint8_t*>(data);
    length_ = length;
}

void opaque::Own() {
    if (storage_) return;
    // One extra byte holds a terminating zero, so the copy can be used as a C string.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length_ + 1]);
    if (length_) std::memcpy(copy.get(), data_, length_);
    copy[length_] = 0;
    storage_ = std::move(copy);
    data_ = storage_.get();
}

bool string::Read(I_Stream& in, uint32_t maxLength) {
    if (!opaque::Read(in, maxLength)) return false;
    Own();
    return true;
}

// An empty field is reported as holding no NUL.
bool string::HasNul() const { return length_ && std::memchr(data_, 0, length_) != nullptr; }

}  // namespace quilo::fileserv
