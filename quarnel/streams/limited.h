#pragma once
// Exposes at most `size` bytes of a parent stream: an HTTP body of known length, one tar entry, one part
// of a patch file. Reads stop at the limit, a write at the limit throws WriteBeyondEofException, and with
// a strict end a parent that ends before the limit is an error.
//
// The position counts from 0 at the stream's own start and is compared with the limit directly; a seek
// that reaches a seekable parent takes the parent's answer as the position. Used by one fiber at a time.

#include "quarnel/exception.h"
#include "quarnel/streams/filter.h"

namespace Quarnel {

struct WriteBeyondEofException : virtual StreamException {};

class LimitedStream : public MutatingFilterStream {
public:
    LimitedStream(Stream::ptr parent, long long size, bool own);

    // When set, a parent that ends before the limit makes the read throw UnexpectedEofException.
    void setStrictEnd(bool strict) { strictEnd_ = strict; }

    bool supportsSeek() override { return parent()->supportsSeek(); }
    bool supportsTell() override { return true; }
    bool supportsSize() override { return true; }

    using MutatingFilterStream::read;
    using MutatingFilterStream::write;
    size_t read(Buffer& buffer, size_t len) override;
    size_t write(const Buffer& buffer, size_t len) override;
    long long seek(long long offset, Anchor anchor = BEGIN) override;
    long long size() override;
    // Passes the bytes back to the parent and moves the position back over them.
    void unread(const Buffer& buffer, size_t len = ~size_t(0)) override;

private:
    long long position_ = 0;
    long long size_;
    bool strictEnd_ = false;
};

}  // namespace Quarnel
