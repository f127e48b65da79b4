#pragma once
// Buffer steps the compression streams share. Spans are cut to what the libraries' unsigned counts hold.

#include <climits>

#include <algorithm>

#include "quarnel/streams/buffer.h"
#include "quarnel/streams/stream.h"

namespace Quarnel::CodecBuffers {

// The first contiguous span of a buffer's readable data, at most len bytes.
inline iovec firstSpan(const Buffer &buffer, size_t len) {
    std::vector<iovec> spans = buffer.readBuffers(std::min<size_t>(len, UINT_MAX));
    return spans.empty() ? iovec{0, nullptr} : spans.front();
}

// The room at the end of the buffer for the library's output, chunk bytes more when none is left.
inline iovec outputSpan(Buffer &out, size_t chunk) {
    if (out.writeAvailable() == 0)
        out.reserve(chunk);
    return out.writeBuffer(std::min<size_t>(out.writeAvailable(), UINT_MAX), false);
}

// Room for the output of one decoding read. The caller's own write space is used when it has some (memory
// it lent, say), so that the bytes land there directly. Otherwise the room is the write space of the
// stream's `spare` buffer, and the bytes reach the caller's buffer by sharing that storage, not by
// copying: asking an empty caller's buffer for len bytes would allocate 2 x len on every read, however
// few bytes the read then yields, while the spare buffer's room serves many short reads.
class ReadRoom {
public:
    ReadRoom(Buffer &target, Buffer &spare, size_t len, size_t chunk) : m_target(target), m_spare(spare) {
        len = std::min<size_t>(len, UINT_MAX);
        m_direct = target.writeAvailable() > 0;
        if (m_direct) {
            m_span = target.writeBuffer(len, false);
        } else {
            m_span = outputSpan(spare, chunk);
            m_span.iov_len = static_cast<uint32_t>(std::min<size_t>(m_span.iov_len, len));
        }
    }
    void *data() const { return m_span.iov_base; }
    size_t size() const { return m_span.iov_len; }
    // Makes the first n bytes of the room readable in the caller's buffer.
    void deliver(size_t n) {
        if (m_direct) {
            m_target.produce(n);
        } else {
            m_spare.produce(n);
            m_target.copyIn(m_spare, n);
            m_spare.consume(n);
        }
    }

private:
    Buffer &m_target;
    Buffer &m_spare;
    bool m_direct;
    iovec m_span;
};

// Writes all of the buffer's data to the stream.
inline void drain(Buffer &out, Stream &to) {
    while (out.readAvailable())
        out.consume(to.write(out, out.readAvailable()));
}

}  // namespace Quarnel::CodecBuffers
