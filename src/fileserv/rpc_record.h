#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fileserv/rpc_xdr.h"

namespace quilo::fileserv {

// Record marking of ONC RPC over a stream (RFC 5531, section 11). Each record
// is one message, sent as fragments that each start with a 4-byte mark:
//
//   bit 31        last fragment of the record
//   bits 30..0    length of the fragment's data
//
// The reader reassembles the fragments of a record in its input buffer, so a
// call is decoded from contiguous bytes that hold only its own record: a call
// whose arguments are short or whose lengths lie cannot throw the next call
// out of step. Each byte is moved at most once (to close the gap a fragment
// mark leaves), and a single-fragment record is not moved at all. A record
// that would not fit the buffer breaks the connection: nothing is ever
// allocated from a mark's value.
class RecordReader {
public:
    explicit RecordReader(size_t capacity = kInputBufferSize);

    enum class Result { NeedMore, Record, TooLarge };

    // Frames what has been received so far. On Record, `record` holds the
    // whole reassembled record (possibly empty) until FinishRecord().
    Result Next(std::span<const uint8_t>& record);
    // Done with the record that Next() returned: its bytes are released.
    void FinishRecord();

    // Where the next receive writes: at most kRpcReceiveChunk bytes. Unframed
    // bytes and the record under assembly move to the front of the buffer
    // when the space behind them runs low. Empty when the buffer is full,
    // which only a record beyond the buffer can cause.
    std::span<uint8_t> FreeSpace();
    void Received(size_t n);

    // Forgets everything (a new connection in the same slot).
    void Clear();
    size_t Buffered() const { return filled_ - asmStart_; }
    size_t Capacity() const { return capacity_; }

private:
    void Compact();

    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_;
    size_t filled_ = 0;    // end of the received bytes
    size_t raw_ = 0;       // first byte not yet framed
    size_t asmStart_ = 0;  // start of the record under assembly
    size_t asmEnd_ = 0;    // end of its reassembled data
    uint32_t fragmentLeft_ = 0;
    bool fragmentOpen_ = false;
    bool lastFragment_ = false;
    bool recordOut_ = false;
};

}  // namespace quilo::fileserv
