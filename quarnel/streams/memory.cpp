/*
 * Keeps the whole content in contents_ and, in remaining_, the bytes from position_ to the end
 * over the same storage; every read, write, seek and truncate updates both together. The position
 * may lie past the end. Reads there return 0, and a write there first fills the gap with zeros. A
 * write in the middle cuts contents_ at the position, appends the new bytes and links the
 * untouched tail back on.
 */
#include "quarnel/streams/memory.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "quarnel/exception.h"

namespace Quarnel {

namespace {
// Small writes from memory land in blocks of at least this size, not one block per write.
constexpr size_t kMinimumBlock = 4096;
}  // namespace

size_t MemoryStream::read(Buffer& buffer, size_t len) {
    // At or past the end remaining_ is empty, so n is 0 and the position stays where it is.
    size_t n = std::min(len, remaining_.readAvailable());
    buffer.copyIn(remaining_, n);
    remaining_.consume(n);
    position_ += n;
    return n;
}

size_t MemoryStream::read(void* buffer, size_t len) {
    size_t n = std::min(len, remaining_.readAvailable());
    remaining_.copyOut(buffer, n);
    remaining_.consume(n);
    position_ += n;
    return n;
}

template <class Append>
size_t MemoryStream::writeWith(size_t len, Append append) {
    const uint64_t size = contents_.readAvailable();
    if (position_ >= size) {
        // The position is past the end: zeros fill the gap first, so the new bytes land at the
        // position.
        if (position_ > size) truncate(static_cast<long long>(position_));
        append();
        position_ += len;
        remaining_.clear();
        return len;
    }
    // Example: size 10, position 3, write 4: contents_ keeps bytes 0-2 and tail holds 3-9. The 4
    // new bytes follow, and since 7 < 10 tail drops 4 bytes, so bytes 7-9 are linked back, leaving
    // size 10 and 3 bytes remaining.
    Buffer tail(contents_);
    contents_.truncate(position_);
    tail.consume(position_);
    append();
    position_ += len;
    if (position_ < size) {
        // The old data reaches past the written bytes: re-link what follows them.
        tail.consume(len);
        contents_.copyIn(tail);
        remaining_ = tail;
    } else {
        remaining_.clear();
    }
    return len;
}

size_t MemoryStream::write(const Buffer& buffer, size_t len) {
    return writeWith(len, [&] { contents_.copyIn(buffer, len); });
}

size_t MemoryStream::write(const void* buffer, size_t len) {
    return writeWith(len, [&] {
        // Reserving at least kMinimumBlock lets the following small writes fill the same block.
        if (contents_.writeAvailable() < len) contents_.reserve(std::max(len, kMinimumBlock));
        contents_.copyIn(buffer, len);
    });
}

long long MemoryStream::seek(long long offset, Anchor anchor) {
    const uint64_t size = contents_.readAvailable();
    switch (anchor) {
        case BEGIN:
            if (offset < 0) QUARNEL_THROW(std::invalid_argument("resulting offset is negative"));
            remaining_ = contents_;
            position_ = static_cast<uint64_t>(offset);
            remaining_.consume(std::min(position_, size));
            return static_cast<long long>(position_);
        case CURRENT:
            // A backward move becomes an absolute one, so a result below 0 throws there.
            if (offset < 0) return seek(static_cast<long long>(position_) + offset, BEGIN);
            // Past the end remaining_ is already empty, yet the position may still move further.
            if (position_ <= size) remaining_.consume(std::min<uint64_t>(offset, size - position_));
            position_ += offset;
            return static_cast<long long>(position_);
        case END:
            // Turned into a relative move: size 10, position 4 and offset -2 give +4 and position
            // 8.
            return seek(offset + static_cast<long long>(size) - static_cast<long long>(position_), CURRENT);
    }
    return 0;
}

void MemoryStream::truncate(long long newSize) {
    if (newSize < 0) QUARNEL_THROW(std::invalid_argument("size is negative"));
    const uint64_t size = contents_.readAvailable();
    const auto target = static_cast<uint64_t>(newSize);
    if (target == size) return;
    if (target < size) {
        contents_.truncate(target);
        // The position is kept even when it now lies past the end.
        if (target < position_)
            remaining_.clear();
        else
            remaining_.truncate(target - position_);
        return;
    }
    const uint64_t extra = target - size;
    // Growing appends zero bytes: size 5, position 8 and truncate(10) add 5 zeros and leave bytes
    // 8-9 remaining.
    for (const iovec& span : contents_.writeBuffers(extra)) std::memset(span.iov_base, 0, span.iov_len);
    contents_.produce(extra);
    remaining_ = contents_;
    remaining_.consume(std::min(position_, target));
}

template <class Search>
ptrdiff_t MemoryStream::findWith(size_t sanitySize, bool throwIfNotFound, Search search) {
    ptrdiff_t offset = search(std::min(sanitySize, remaining_.readAvailable()));
    if (offset >= 0) return offset;
    if (throwIfNotFound) QUARNEL_THROW(UnexpectedEofException());
    // Not found: the result is below 0 and encodes what was left, e.g. 5 bytes remaining gives -6.
    return -1 - static_cast<ptrdiff_t>(remaining_.readAvailable());
}

ptrdiff_t MemoryStream::find(const std::string& delimiter, size_t sanitySize, bool throwIfNotFound) {
    return findWith(sanitySize, throwIfNotFound, [&](size_t len) { return remaining_.find(delimiter, len); });
}

ptrdiff_t MemoryStream::find(char delimiter, size_t sanitySize, bool throwIfNotFound) {
    return findWith(sanitySize, throwIfNotFound, [&](size_t len) { return remaining_.find(delimiter, len); });
}

}  // namespace Quarnel
