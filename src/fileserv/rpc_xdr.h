#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quilo::fileserv {

// Buffer sizes of a socket's streams. The input holds the largest call a
// client may send (a WRITE of 800 KiB and its header); one receive asks for at
// most kRpcReceiveChunk bytes. The output holds the largest reply.
inline constexpr size_t kInputBufferSize = 843776;
inline constexpr size_t kRpcReceiveChunk = 819200;
inline constexpr size_t kOutputBufferSize = 163840;
// Bulk data that ends a reply (READ) goes out from a buffer of its own, sent
// behind the header in the same writev, so a reply can carry this much.
inline constexpr size_t kBulkBufferSize = 1048576;

// XDR decoding (RFC 4506) of one call, straight from the bytes of its record.
// Values are big-endian. A read past the end of the record reads nothing,
// yields zeros and marks the stream failed: the caller answers "garbage
// arguments" instead of acting on half a request.
class I_Stream {
public:
    I_Stream() = default;
    I_Stream(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Read32(uint32_t& value);
    bool Read64(uint64_t& value);
    bool ReadBytes(void* out, size_t n);
    // The next n bytes in place (valid while the record is), or null when
    // fewer remain; moves past them.
    const uint8_t* Take(size_t n);
    bool Skip(size_t n);
    size_t BytesLeft() const { return size_ - pos_; }
    size_t Position() const { return pos_; }
    bool ok() const { return !failed_; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    bool failed_ = false;
};

// XDR encoding into the fixed output buffer of a socket. A value that does not
// fit is dropped whole and marks the stream overflowed; the dispatcher then
// answers SYSTEM_ERR rather than send a cut reply. The written length is the
// highest position reached.
class O_Stream {
public:
    O_Stream();
    explicit O_Stream(size_t capacity);
    O_Stream(const O_Stream&) = delete;
    O_Stream& operator=(const O_Stream&) = delete;

    void Write32(uint32_t value);
    void Write64(uint64_t value);
    void WriteBytes(const void* data, size_t n);
    // An XDR variable-length opaque: length, data, zero fill to a multiple of 4.
    void WriteOpaque(const void* data, size_t n);
    // n writable bytes at the position (for reading file data straight into
    // the reply), or null when they do not fit; moves past them.
    uint8_t* Reserve(size_t n);

    // Origins: 0 start, 1 current position, 2 end of the written data. The
    // position stays within the written data.
    bool Seek(int64_t offset, int origin);
    size_t Position() const { return pos_; }
    size_t Length() const { return length_; }
    // Drops everything written from `length` on (a status replacing a body),
    // and the bulk data with it.
    void Truncate(size_t length);
    void Reset();

    // The bulk buffer (kBulkBufferSize bytes, made on first use): data placed
    // there with SetBulkLength follows everything written, so only the last
    // item of a reply may use it. Its length is a multiple of 4 (fill
    // included).
    uint8_t* Bulk();
    void SetBulkLength(size_t length) { bulkLength_ = length; }
    size_t BulkLength() const { return bulkLength_; }
    const uint8_t* BulkData() const { return bulk_.get(); }
    // Written bytes plus bulk data: the size of the reply.
    size_t TotalLength() const { return length_ + bulkLength_; }
    bool Overflowed() const { return overflowed_; }
    size_t Capacity() const { return capacity_; }
    size_t Room() const { return capacity_ - pos_; }
    const uint8_t* Data() const { return buffer_.get(); }

private:
    bool Fits(size_t n);
    void Advance(size_t n);

    std::unique_ptr<uint8_t[]> buffer_;
    std::unique_ptr<uint8_t[]> bulk_;
    size_t bulkLength_ = 0;
    size_t capacity_;
    size_t pos_ = 0;
    size_t length_ = 0;
    bool overflowed_ = false;
};

inline constexpr uint32_t XdrPadded(uint32_t length) { return (length + 3u) & ~3u; }

// XDR variable-length opaque. Reading points into the record (no copy);
// Own() copies the bytes when they must outlive the call.
class opaque {
public:
    opaque() = default;
    opaque(const opaque&) = delete;
    opaque& operator=(const opaque&) = delete;
    virtual ~opaque() = default;

    // Reads the length, the data and the fill bytes; a length above
    // `maxLength` or beyond the record fails the stream.
    bool Read(I_Stream& in, uint32_t maxLength);
    void Write(O_Stream& out) const { out.WriteOpaque(data_, length_); }
    void Set(const void* data, uint32_t length);
    void Own();

    uint32_t Length() const { return length_; }
    uint32_t PaddedLength() const { return XdrPadded(length_); }
    const uint8_t* Data() const { return data_; }
    bool Owned() const { return static_cast<bool>(storage_); }
    std::string_view View() const { return {reinterpret_cast<const char*>(data_), length_}; }

protected:
    const uint8_t* data_ = nullptr;
    uint32_t length_ = 0;
    std::unique_ptr<uint8_t[]> storage_;
};

// XDR string: an opaque whose owned copy ends with a NUL, so it can be used as
// a C string. An embedded NUL stays in the data: HasNul() tells, and callers
// that take names refuse them.
class string : public opaque {
public:
    bool Read(I_Stream& in, uint32_t maxLength);
    const char* CStr() const { return reinterpret_cast<const char*>(data_ ? data_ : reinterpret_cast<const uint8_t*>("")); }
    bool HasNul() const;
};

}  // namespace quilo::fileserv
