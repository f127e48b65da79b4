#pragma once
// Buffering over a parent with expensive or record-sized operations: the parent is read in whole
// multiples of the buffer size and written in batches of at least one buffer size, and the stream adds
// find (a byte or a string) and unread. Its logical position is the parent's position plus the pending
// writes minus the buffered reads.
//
// No locks. The read path (read, find, unread) touches only the read buffer and the write path (write,
// flush) only the write buffer, except that over a seekable parent each first settles the other; so over
// a parent that does not seek (a socket) one fiber may read while another writes.
//
// Pending writes reach the parent through flush() or close(); a stream destroyed with pending writes
// cannot write them (it must not throw or block there) and logs the loss as an error.

#include "quarnel/exception.h"
#include "quarnel/streams/filter.h"

namespace Quarnel {

// The read buffer reached find's limit without the delimiter.
struct BufferOverflowException : virtual StreamException {};

class BufferedStream : public FilterStream {
public:
    // The buffer size comes from "stream.buffered.defaultbuffersize" once, at construction.
    explicit BufferedStream(Stream::ptr parent, bool own = true);
    ~BufferedStream() override;

    size_t bufferSize() const { return bufferSize_; }
    void setBufferSize(size_t size) { bufferSize_ = size ? size : 1; }
    // On: a read returns as soon as it has any bytes instead of filling the whole request.
    void setPartialReads(bool partial) { partialReads_ = partial; }
    // On: while at least one buffer-full waits, writes to the parent are whole multiples of the buffer
    // size; the remainder waits for the next write or a flush.
    void setFlushMultiplesOfBuffer(bool multiples) { flushMultiples_ = multiples; }

    bool supportsFind() override { return supportsRead(); }
    bool supportsUnread() override { return supportsRead() && !(supportsWrite() && supportsSeek()); }

    void close(CloseType type = BOTH) override;
    size_t read(void* buffer, size_t len) override;
    size_t read(Buffer& buffer, size_t len) override;
    size_t write(const void* buffer, size_t len) override;
    size_t write(const Buffer& buffer, size_t len) override;
    long long seek(long long offset, Anchor anchor = BEGIN) override;
    long long size() override;
    void truncate(long long size) override;
    void flush(bool flushParent = true) override;
    ptrdiff_t find(const std::string& delimiter, size_t sanitySize = ~size_t(0),
                   bool throwIfNotFound = true) override;
    ptrdiff_t find(char delimiter, size_t sanitySize = ~size_t(0), bool throwIfNotFound = true) override;
    void unread(const Buffer& buffer, size_t len = ~size_t(0)) override;

private:
    template <class Deliver>
    size_t readWith(size_t len, Deliver deliver);
    template <class Append>
    size_t writeWith(size_t len, Append append);
    template <class Search>
    ptrdiff_t findWith(size_t limit, size_t delimiterLength, bool throwIfNotFound, Search search);
    // One parent write of what is pending (with whole-buffer flushing, of its whole buffer-fulls), after
    // moving a seekable parent back over the bytes buffered for reading.
    void writePending(size_t len);

    size_t bufferSize_;
    bool partialReads_ = false;
    bool flushMultiples_ = false;
    Buffer readBuffer_;
    Buffer writeBuffer_;
};

}  // namespace Quarnel
