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

// Writes all of the buffer's data to the stream.
inline void drain(Buffer &out, Stream &to) {
    while (out.readAvailable())
        out.consume(to.write(out, out.readAvailable()));
}

}  // namespace Quarnel::CodecBuffers
