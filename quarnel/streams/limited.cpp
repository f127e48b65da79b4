/*
 * The position is counted here, and each read or write is clipped to what is left before the
 * limit: with a size of 10 and a position of 7, a read of 100 asks the parent for only 3.
 * Unreading moves the count back, and seeking takes the parent's answer.
 */
#include "quarnel/streams/limited.h"

#include <algorithm>
#include <stdexcept>

namespace Quarnel {

LimitedStream::LimitedStream(Stream::ptr parent, long long size, bool own)
    : MutatingFilterStream(std::move(parent), own), size_(size) {}

size_t LimitedStream::read(Buffer& buffer, size_t len) {
    // At or past the limit a read returns 0 without touching the parent.
    if (position_ >= size_) return 0;
    const auto left = static_cast<unsigned long long>(size_ - position_);
    size_t result = parent()->read(buffer, static_cast<size_t>(std::min<unsigned long long>(left, len)));
    // The parent ended before the limit; the position is left unchanged.
    if (result == 0 && strictEnd_) QUARNEL_THROW(UnexpectedEofException());
    position_ += static_cast<long long>(result);
    return result;
}

size_t LimitedStream::write(const Buffer& buffer, size_t len) {
    // At the limit a write throws rather than returning 0.
    if (position_ >= size_) QUARNEL_THROW(WriteBeyondEofException());
    const auto left = static_cast<unsigned long long>(size_ - position_);
    size_t result = parent()->write(buffer, static_cast<size_t>(std::min<unsigned long long>(left, len)));
    position_ += static_cast<long long>(result);
    return result;
}

long long LimitedStream::seek(long long offset, Anchor anchor) {
    if (anchor == END) {
        // END becomes BEGIN relative to size(): with a size of 100, seek(-10, END) asks for offset
        // 90.
        offset += size();
        anchor = BEGIN;
    }
    // Asking where we are never moves anything, and never replaces the count of a stream that starts in
    // the middle of its parent with the parent's own position.
    if ((anchor == BEGIN && offset == position_) || (anchor == CURRENT && offset == 0)) return position_;
    // An unseekable parent leaves the position where it is, and that is what is returned.
    if (!parent()->supportsSeek()) return position_;
    position_ = parent()->seek(offset, anchor);
    return position_;
}

long long LimitedStream::size() {
    if (!parent()->supportsSize()) return size_;
    try {
        // The smaller of the two: a parent of 50 bytes under a limit of 100 gives 50; a parent
        // whose size fails with a runtime_error gives the limit.
        return std::min(parent()->size(), size_);
    } catch (const std::runtime_error&) {
        return size_;
    }
}

void LimitedStream::unread(const Buffer& buffer, size_t len) {
    // The default length means every readable byte of the buffer.
    if (len == ~size_t(0)) len = buffer.readAvailable();
    parent()->unread(buffer, len);
    position_ -= static_cast<long long>(len);
}

}  // namespace Quarnel
