#pragma once
// Copying one stream into another: until the source ends (~0), or exactly `toTransfer` bytes (a source
// that ends sooner throws UnexpectedEofException; what was read is written first). Reads ask for at most
// "transferstream.chunksize" bytes; while one chunk is written the next is read in a second fiber on the
// caller's scheduler, so a slow source and a slow destination overlap. Chunks move as buffer segments:
// the pump copies no bytes. Copying into the null stream skips data without writing or a second fiber.
// Between two synchronous disk file streams the system copies the bytes itself, without them passing
// through memory (the way cp copies). Neither stream is closed or flushed. Returns the number of bytes
// copied.

#include <memory>

#include "quarnel/streams/stream.h"

namespace Quarnel {

unsigned long long transferStream(Stream& src, Stream& dst, unsigned long long toTransfer = ~0ull);

inline unsigned long long transferStream(const Stream::ptr& src, Stream& dst,
                                         unsigned long long toTransfer = ~0ull) {
    return transferStream(*src, dst, toTransfer);
}

inline unsigned long long transferStream(const Stream::ptr& src, const Stream::ptr& dst,
                                         unsigned long long toTransfer = ~0ull) {
    return transferStream(*src, *dst, toTransfer);
}

}  // namespace Quarnel
