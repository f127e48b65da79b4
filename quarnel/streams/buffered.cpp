/*
 * Implements BufferedStream, a filter that places readBuffer_ and writeBuffer_ between callers and
 * its parent stream. Reads are served from readBuffer_ and refill it with parent reads rounded up
 * to whole multiples of bufferSize_; writes collect in writeBuffer_ and reach the parent once at
 * least bufferSize_ bytes are pending, or on flush. On a seekable parent, reads, finds and seeks
 * first flush pending writes, and writes give back read-ahead by seeking the parent backwards.
 * find scans readBuffer_ for a delimiter, reading more as needed, and unread puts bytes back in
 * front.
 */
#include "quarnel/streams/buffered.h"

#include <algorithm>
#include <stdexcept>

#include "quarnel/config.h"
#include "quarnel/log.h"

namespace Quarnel {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:streams:buffered");

// Read once per stream, by the constructor.
ConfigVar<unsigned long long>::ptr g_defaultBufferSize = Config::lookup(
    "stream.buffered.defaultbuffersize", 65536ull, "Default buffer size for new BufferedStreams");

// The most one parent read asks for, rounded down to whole buffers. What the parent is asked for becomes
// buffer space, so a larger request (up to ~0, "all") is served by several parent reads.
constexpr size_t kLargestParentRead = 16 << 20;

// A sanity size near the maximum saturates at ~0 instead of wrapping round to a small limit.
size_t saturatingAdd(size_t a, size_t b) {
    return a > ~size_t(0) - b ? ~size_t(0) : a + b;
}

}  // namespace

BufferedStream::BufferedStream(Stream::ptr parent, bool own) : FilterStream(std::move(parent), own) {
    setBufferSize(static_cast<size_t>(g_defaultBufferSize->val()));
}

// Only reports unflushed bytes; they are not written and are lost with the buffer.
BufferedStream::~BufferedStream() {
    if (writeBuffer_.readAvailable() > 0)
        QUARNEL_LOG_ERROR(g_log) << this << " destroyed with " << writeBuffer_.readAvailable()
                                 << " bytes never written; flush or close it first";
}

// deliver(n) moves n bytes from readBuffer_ to the caller. Buffered bytes are served first; with
// partialReads_ any nonzero amount returns at once. Otherwise the parent is read until len is met,
// a read returns 0, or partialReads_ accepts what one read gave.
template <class Deliver>
size_t BufferedStream::readWith(size_t len, Deliver deliver) {
    if (len == 0) return 0;
    // Pending writes reach a seekable parent before reading, so the read starts from the position
    // after them.
    if (supportsSeek()) flush(false);
    size_t remaining = len;
    size_t n = std::min(remaining, readBuffer_.readAvailable());
    deliver(n);
    remaining -= n;
    QUARNEL_LOG_VERBOSE(g_log) << this << " read(" << len << "): " << n << " read from buffer";
    if (remaining == 0) return len;
    if (n > 0 && partialReads_) return n;

    for (;;) {
        // The request raised to the next whole multiple of the buffer size, within the largest read.
        const size_t largest = std::max(bufferSize_, kLargestParentRead / bufferSize_ * bufferSize_);
        // With bufferSize_ 65536, remaining 100000 asks for 131072 and remaining 1 asks for 65536;
        // largest is 16777216 unless the buffer size exceeds it.
        const size_t toRead = remaining > largest ? largest : bufferSize_ * ((remaining - 1) / bufferSize_ + 1);
        QUARNEL_LOG_TRACE(g_log) << this << " parent()->read(" << toRead << ")";
        size_t result;
        try {
            result = parent()->read(readBuffer_, toRead);
        } catch (...) {
            // If no bytes have been delivered the exception propagates; otherwise the delivered
            // count is returned and the exception dropped.
            if (remaining == len) {
                QUARNEL_LOG_VERBOSE(g_log) << this << " forwarding exception";
                throw;
            }
            QUARNEL_LOG_VERBOSE(g_log) << this << " swallowing exception";
            return len - remaining;
        }
        QUARNEL_LOG_DEBUG(g_log) << this << " parent()->read(" << toRead << "): " << result;
        n = std::min(remaining, readBuffer_.readAvailable());
        deliver(n);
        remaining -= n;
        // A parent read of 0 means its end was reached.
        if (remaining == 0 || partialReads_ || result == 0) break;
    }
    return len - remaining;
}

size_t BufferedStream::read(void* buffer, size_t len) {
    auto* at = static_cast<unsigned char*>(buffer);
    return readWith(len, [&](size_t n) {
        readBuffer_.copyOut(at, n);
        readBuffer_.consume(n);
        at += n;
    });
}

size_t BufferedStream::read(Buffer& buffer, size_t len) {
    // copyIn shares readBuffer_'s blocks with the caller's buffer instead of copying bytes.
    return readWith(len, [&](size_t n) {
        buffer.copyIn(readBuffer_, n);
        readBuffer_.consume(n);
    });
}

void BufferedStream::writePending(size_t len) {
    // Only a seekable stream has read-ahead to give back. On a connection one fiber may write while another
    // reads, so the read side is not touched otherwise.
    if (supportsSeek() && readBuffer_.readAvailable() > 0) {
        // Seeking back by the unread amount makes the parent's position match the logical one
        // before writing there.
        parent()->seek(-static_cast<long long>(readBuffer_.readAvailable()), CURRENT);
        readBuffer_.clear();
    }
    QUARNEL_LOG_TRACE(g_log) << this << " parent()->write(" << len << ")";
    size_t result = parent()->write(writeBuffer_, len);
    QUARNEL_LOG_DEBUG(g_log) << this << " parent()->write(" << len << "): " << result;
    // Only what the parent accepted is removed; the rest waits for the next call.
    writeBuffer_.consume(result);
}

// append() adds the caller's bytes, then writes go out while at least bufferSize_ are pending.
// With flushMultiples_, 150000 pending with size 65536 writes 131072 and keeps 18928.
template <class Append>
size_t BufferedStream::writeWith(size_t len, Append append) {
    append();
    try {
        while (writeBuffer_.readAvailable() >= bufferSize_) {
            size_t pending = writeBuffer_.readAvailable();
            writePending(flushMultiples_ ? pending - pending % bufferSize_ : pending);
        }
    } catch (...) {
        if (writeBuffer_.readAvailable() >= len) {
            // None of this call's bytes reached the parent: take them back and report the failure.
            QUARNEL_LOG_VERBOSE(g_log) << this << " forwarding exception";
            writeBuffer_.truncate(writeBuffer_.readAvailable() - len);
            throw;
        }
        // Some of this call's bytes reached the parent, so the whole length is reported and the
        // rest stays buffered.
        QUARNEL_LOG_VERBOSE(g_log) << this << " swallowing exception";
    }
    return len;
}

size_t BufferedStream::write(const void* buffer, size_t len) {
    return writeWith(len, [&] {
        // Reserving at least bufferSize_ lets following small writes land in the same block.
        writeBuffer_.reserve(std::max(len, bufferSize_));
        writeBuffer_.copyIn(buffer, len);
    });
}

size_t BufferedStream::write(const Buffer& buffer, size_t len) {
    return writeWith(len, [&] { writeBuffer_.copyIn(buffer, len); });
}

// A parent write may take fewer bytes than offered, hence the loop.
void BufferedStream::flush(bool flushParent) {
    while (writeBuffer_.readAvailable() > 0) writePending(writeBuffer_.readAvailable());
    if (flushParent) parent()->flush();
}

// Searches with search(len, start), reading bufferSize_ at a time from the parent until a match,
// until limit bytes are buffered without one, or until the parent's end. Not found gives
// -(buffered bytes) - 1, or an exception with throwIfNotFound.
template <class Search>
ptrdiff_t BufferedStream::findWith(size_t limit, size_t delimiterLength, bool throwIfNotFound,
                                   Search search) {
    if (supportsSeek()) flush(false);
    // Where a match may still begin: the bytes before it were searched already in an earlier round.
    size_t start = 0;
    for (;;) {
        const size_t n = readBuffer_.readAvailable();
        if (n > 0) {
            const size_t searched = std::min(n, limit);
            ptrdiff_t offset = search(searched, start);
            if (offset >= 0) return offset;
            // With a 2-byte delimiter and 100 bytes searched, start becomes 99, since a match may
            // begin there and end in bytes not yet read.
            if (searched >= delimiterLength) start = searched - delimiterLength + 1;
        }
        if (n >= limit) {
            if (throwIfNotFound) QUARNEL_THROW(BufferOverflowException());
            return -static_cast<ptrdiff_t>(n) - 1;
        }
        QUARNEL_LOG_TRACE(g_log) << this << " parent()->read(" << bufferSize_ << ")";
        size_t result = parent()->read(readBuffer_, bufferSize_);
        QUARNEL_LOG_DEBUG(g_log) << this << " parent()->read(" << bufferSize_ << "): " << result;
        if (result == 0) break;
    }
    if (throwIfNotFound) QUARNEL_THROW(UnexpectedEofException());
    return -static_cast<ptrdiff_t>(readBuffer_.readAvailable()) - 1;
}

ptrdiff_t BufferedStream::find(char delimiter, size_t sanitySize, bool throwIfNotFound) {
    // The delimiter may begin at any offset up to the sanity size.
    size_t limit = saturatingAdd(sanitySize == ~size_t(0) ? 2 * bufferSize_ : sanitySize, 1);
    return findWith(limit, 1, throwIfNotFound,
                    [&](size_t len, size_t start) { return readBuffer_.find(delimiter, len, start); });
}

ptrdiff_t BufferedStream::find(const std::string& delimiter, size_t sanitySize, bool throwIfNotFound) {
    // Adding the delimiter length lets a delimiter that begins at the sanity size still fit in the
    // searched bytes.
    size_t limit = saturatingAdd(sanitySize == ~size_t(0) ? 2 * bufferSize_ : sanitySize, delimiter.size());
    // With an empty delimiter, a length of 0 would move start past the searched bytes, so 1 is
    // used.
    return findWith(limit, std::max<size_t>(delimiter.size(), 1), throwIfNotFound,
                    [&](size_t len, size_t start) { return readBuffer_.find(delimiter, len, start); });
}

// Builds a new buffer from the given bytes followed by the existing read-ahead, both shared, so
// the unread bytes are read first.
void BufferedStream::unread(const Buffer& buffer, size_t len) {
    Buffer front;
    front.copyIn(buffer, len == ~size_t(0) ? buffer.readAvailable() : len);
    front.copyIn(readBuffer_);
    readBuffer_ = std::move(front);
}

// The logical position is the parent's plus pending writes minus read-ahead: a parent at 1000 with
// 200 bytes read ahead is at 800.
long long BufferedStream::seek(long long offset, Anchor anchor) {
    const long long parentPosition = parent()->seek(0, CURRENT);
    const bool sizeKnown = parent()->supportsSize();
    const long long size = sizeKnown ? parent()->size() : 0;
    const long long position = parentPosition + static_cast<long long>(writeBuffer_.readAvailable()) -
                               static_cast<long long>(readBuffer_.readAvailable());
    // Seeks to the current position are answered without flushing.
    if ((anchor == CURRENT && offset == 0) || (anchor == BEGIN && offset == position) ||
        (anchor == END && sizeKnown && size + offset == position))
        return position;

    const bool wrote = writeBuffer_.readAvailable() > 0;
    flush(false);
    const auto buffered = static_cast<long long>(readBuffer_.readAvailable());
    switch (anchor) {
        case CURRENT:
            if (offset > 0 && offset <= buffered) {
                readBuffer_.consume(static_cast<size_t>(offset));
                return position + offset;
            }
            // After flush the parent is buffered bytes ahead: from 800 with 200 buffered, offset
            // 300 becomes +100 from 1000, reaching 1100.
            offset -= buffered;
            break;
        case BEGIN:
            // A target inside the read-ahead is reached by consuming up to it.
            if (offset >= position && offset <= position + buffered) {
                readBuffer_.consume(static_cast<size_t>(offset - position));
                return offset;
            }
            break;
        case END: {
            if (!sizeKnown) QUARNEL_THROW(std::invalid_argument("Can't seek from end without known size"));
            // Pending writes may have made the parent longer.
            const long long target = (wrote ? parent()->size() : size) + offset;
            if (target >= position && target <= position + buffered) {
                readBuffer_.consume(static_cast<size_t>(target - position));
                return target;
            }
            break;
        }
    }
    // Read-ahead no longer matches the new position once the parent moves.
    readBuffer_.clear();
    return parent()->seek(offset, anchor);
}

// With tell, pending writes may extend past the parent's end, so the larger value is reported;
// otherwise pending bytes are added to the parent's size.
long long BufferedStream::size() {
    const long long size = parent()->size();
    if (parent()->supportsTell()) return std::max(size, seek(0, CURRENT));
    return size + static_cast<long long>(writeBuffer_.readAvailable());
}

// Pending writes that end before size stay buffered; otherwise they are flushed first so the
// truncation applies after them.
void BufferedStream::truncate(long long size) {
    if (!(parent()->supportsTell() &&
          parent()->seek(0, CURRENT) + static_cast<long long>(writeBuffer_.readAvailable()) < size))
        flush(false);
    // Dropping the bytes buffered for reading must not move the logical position: put the parent back.
    const size_t buffered = readBuffer_.readAvailable();
    if (buffered > 0 && parent()->supportsSeek()) parent()->seek(-static_cast<long long>(buffered), CURRENT);
    readBuffer_.clear();
    parent()->truncate(size);
}

// READ discards read-ahead and WRITE flushes pending bytes. An owned parent is closed even when
// the flush throws, before the exception propagates.
void BufferedStream::close(CloseType type) {
    QUARNEL_LOG_VERBOSE(g_log) << this << " close(" << static_cast<int>(type) << ")";
    if (type & READ) readBuffer_.clear();
    if ((type & WRITE) && writeBuffer_.readAvailable() > 0) {
        try {
            flush(false);
        } catch (...) {
            if (ownsParent()) parent()->close(type);
            throw;
        }
    }
    if (ownsParent()) parent()->close(type);
}

}  // namespace Quarnel
