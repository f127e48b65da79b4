/*
 * Feeds protobuf the buffer's readable spans through a cursor made of a span index and an offset
 * within that span. Next hands out the rest of the current span, BackUp walks the cursor back
 * across span boundaries, and Skip walks it forward; each keeps the byte count in step.
 * parseFromBuffer drives the stream through protobuf and turns a failed parse into an exception.
 */
#include "quarnel/protobuf.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "quarnel/exception.h"

namespace Quarnel {

BufferZeroCopyInputStream::BufferZeroCopyInputStream(const Buffer &buffer) : m_spans(buffer.readBuffers()) {}

bool BufferZeroCopyInputStream::Next(const void **data, int *size) {
    // Empty spans are passed over, so Next never returns a zero-length piece.
    while (m_index < m_spans.size() && m_spans[m_index].iov_len == 0)
        ++m_index;
    if (m_index >= m_spans.size())
        return false;
    const iovec &span = m_spans[m_index];
    // A span may be longer than protobuf's int sizes: hand it out in pieces.
    size_t n = std::min<size_t>(span.iov_len - m_offset, INT_MAX);
    *data = static_cast<const char *>(span.iov_base) + m_offset;
    *size = static_cast<int>(n);
    m_offset += n;
    if (m_offset == span.iov_len) {
        ++m_index;
        m_offset = 0;
    }
    m_byteCount += static_cast<int64_t>(n);
    return true;
}

void BufferZeroCopyInputStream::BackUp(int count) {
    m_byteCount -= count;
    size_t n = static_cast<size_t>(count);
    while (n) {
        // When Next finished a span, the cursor sits at offset 0 of the next one, so backing up
        // first returns to the end of the previous span.
        if (m_offset == 0) {
            --m_index;
            m_offset = m_spans[m_index].iov_len;
        }
        size_t m = std::min(n, m_offset);
        m_offset -= m;
        n -= m;
    }
}

bool BufferZeroCopyInputStream::Skip(int count) {
    size_t n = static_cast<size_t>(count);
    while (n) {
        if (m_index >= m_spans.size())
            return false;
        size_t m = std::min<size_t>(n, m_spans[m_index].iov_len - m_offset);
        m_offset += m;
        m_byteCount += static_cast<int64_t>(m);
        if (m_offset == m_spans[m_index].iov_len) {
            m_offset = 0;
            ++m_index;
        }
        n -= m;
    }
    return true;
}

void parseFromBuffer(google::protobuf::MessageLite &message, const Buffer &buffer) {
    BufferZeroCopyInputStream stream(buffer);
    if (!message.ParseFromZeroCopyStream(&stream))
        QUARNEL_THROW(std::invalid_argument("buffer"));
}

}  // namespace Quarnel
