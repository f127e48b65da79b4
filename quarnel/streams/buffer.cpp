/*
 * Implements Buffer as a std::list of Segments, each a window on a reference-counted block, with
 * readable bytes in front and free write space behind. writeSegment_ marks the first segment with
 * free space, and end() means there is none; readAvailable_ and writeAvailable_ are running totals
 * kept alongside the segments' filled counts and free space. Writers obtain space through reserve,
 * adopt, writeBuffer or writeBuffers, fill it, then call produce to make it readable. Readers look
 * through readBuffer(s), find, visit or copyOut, then call consume. copyIn from another Buffer
 * shares that buffer's blocks instead of copying bytes.
 */
#include "quarnel/streams/buffer.h"

#include <algorithm>
#include <cstring>

namespace Quarnel {

namespace {

// The largest length one iovec entry can carry, since its length field is 32 bits.
constexpr uint64_t kMaxEntry = 0xFFFFFFFFull;

// The returned Slice holds the shared_ptr, so the block lives as long as any segment or copy that
// refers to it.
Buffer::Slice allocate(uint64_t len) {
    // Not value-initialised: the bytes are always written before they become readable.
    std::shared_ptr<unsigned char[]> block = std::make_shared_for_overwrite<unsigned char[]>(len);
    unsigned char* start = block.get();
    return Buffer::Slice(start, len, std::move(block));
}

// Emits one span as entries of at most 0xFFFFFFFF bytes, the width of a scatter/gather length.
void emit(std::vector<iovec>& out, unsigned char* start, uint64_t len) {
    // For example, a span of 5368709120 bytes becomes two entries, of 4294967295 and 1073741825
    // bytes; a zero length adds nothing.
    while (len > 0) {
        uint64_t n = std::min(len, kMaxEntry);
        out.push_back(iovec{static_cast<uint32_t>(n), start});
        start += n;
        len -= n;
    }
}

// Unlike emit, this clips to one entry: a longer span is reported as only its first 0xFFFFFFFF
// bytes, and the caller learns the shorter length from iov_len.
iovec entry(unsigned char* start, uint64_t len) {
    return iovec{static_cast<uint32_t>(std::min(len, kMaxEntry)), start};
}

}  // namespace

Buffer::Slice::Slice(unsigned char* start, uint64_t length, std::shared_ptr<unsigned char[]> storage)
    : start(start), length(length), storage(std::move(storage)) {}

Buffer::Slice Buffer::Slice::slice(uint64_t offset, uint64_t len) const {
    // Callers keep offset within the window, since the remaining length is computed by
    // subtraction.
    if (len == ~0ull) len = length - offset;
    return Slice(start + offset, len, storage);
}

// filled equals the whole length, so this segment has no write space.
Buffer::Segment::Segment(Slice readable) : filled(readable.length), data(std::move(readable)) {}

Buffer::Segment::Segment(Slice space, uint64_t filled) : filled(filled), data(std::move(space)) {}

// An end() write segment means there is no write space; clear and both assignments reset it after
// replacing segments_.
Buffer::Buffer() : writeSegment_(segments_.end()) {}

Buffer::Buffer(const char* text) : Buffer() {
    copyIn(text, std::strlen(text));
}

Buffer::Buffer(const void* data, size_t len) : Buffer() {
    copyIn(data, len);
}

// copyIn shares other's readable blocks; other's write space is not carried over.
Buffer::Buffer(const Buffer& other) : Buffer() {
    copyIn(other);
}

Buffer::Buffer(Buffer&& other) noexcept : Buffer() {
    *this = std::move(other);
}

Buffer& Buffer::operator=(const Buffer& other) {
    if (this != &other) {
        clear();
        copyIn(other);
    }
    return *this;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this == &other) return *this;
    // A list's end iterator does not follow its elements into another list.
    const bool hasWriteSegment = other.writeSegment_ != other.segments_.end();
    segments_ = std::move(other.segments_);
    // Moving a std::list keeps iterators to its elements valid, so other's write segment iterator
    // now points into segments_; only end() has to be re-derived.
    writeSegment_ = hasWriteSegment ? other.writeSegment_ : segments_.end();
    readAvailable_ = other.readAvailable_;
    writeAvailable_ = other.writeAvailable_;
    // Leaves other empty, with its write segment iterator at its own end().
    other.segments_.clear();
    other.readAvailable_ = other.writeAvailable_ = 0;
    other.writeSegment_ = other.segments_.end();
    return *this;
}

void Buffer::clear() {
    segments_.clear();
    readAvailable_ = writeAvailable_ = 0;
    writeSegment_ = segments_.end();
}

// Adds a segment of free space and its length to writeAvailable_. With readable data present it
// goes at the back, and becomes the write segment only if there was no write space before;
// otherwise it extends the space behind the current write segment.
void Buffer::placeWriteSpace(Segment segment) {
    const uint64_t len = segment.data.length;
    if (readAvailable_ == 0) {
        // Nothing readable: the new space comes first, older write space follows it.
        segments_.push_front(std::move(segment));
        writeSegment_ = segments_.begin();
    } else {
        auto it = segments_.insert(segments_.end(), std::move(segment));
        if (writeAvailable_ == 0) writeSegment_ = it;
    }
    writeAvailable_ += len;
}

void Buffer::reserve(size_t len) {
    if (writeAvailable_ >= len) return;
    // Allocates twice len minus what is already free: with 100 bytes free and len 300, a block of
    // 500 is added, leaving 600 free, so a following reserve of up to 600 needs no allocation.
    placeWriteSpace(Segment(allocate(2 * uint64_t(len) - writeAvailable_), 0));
}

void Buffer::adopt(void* memory, size_t len) {
    if (len == 0) return;
    auto* start = static_cast<unsigned char*>(memory);
    // A no-op deleter lets lent memory travel through the same slices as owned blocks without ever
    // being freed.
    std::shared_ptr<unsigned char[]> lent(start, [](unsigned char*) {});
    placeWriteSpace(Segment(Slice(start, len, std::move(lent)), 0));
}

// Drops all write space. The filled part of the write segment survives as a new, readable-only
// segment inserted before it, then the write segment and everything after it, which is only write
// space, is erased.
void Buffer::compact() {
    if (writeSegment_ == segments_.end()) return;
    if (writeSegment_->filled > 0) segments_.insert(writeSegment_, Segment(writeSegment_->readable()));
    segments_.erase(writeSegment_, segments_.end());
    writeAvailable_ = 0;
    writeSegment_ = segments_.end();
}

// Turns len bytes of write space readable by advancing filled across write segments; len must not
// exceed writeAvailable_, as the loop dereferences writeSegment_ until done. With 10 bytes free in
// the write segment and 50 in the next, produce(30) fills the first and 20 bytes of the second,
// leaving writeSegment_ on the second.
void Buffer::produce(size_t len) {
    readAvailable_ += len;
    writeAvailable_ -= len;
    uint64_t remaining = len;
    while (remaining > 0) {
        uint64_t n = std::min(writeSegment_->freeSpace(), remaining);
        writeSegment_->filled += n;
        remaining -= n;
        if (writeSegment_->freeSpace() == 0) ++writeSegment_;
    }
}

// Removes len readable bytes from the front, len at most readAvailable_; each front window is
// advanced past the consumed bytes rather than copied.
void Buffer::consume(size_t len) {
    readAvailable_ -= len;
    uint64_t remaining = len;
    while (remaining > 0) {
        Segment& front = segments_.front();
        uint64_t n = std::min(front.filled, remaining);
        front.filled -= n;
        front.data.start += n;
        front.data.length -= n;
        remaining -= n;
        // A front segment that still has write space stays, so that the next write uses it.
        if (front.data.length == 0) segments_.pop_front();
    }
}

// Moves the readable prefix of the write segment into its own segment in front of it, so the write
// segment holds only free space and shared pieces can be inserted between readable data and write
// space.
void Buffer::splitWriteSegment() {
    if (writeSegment_ == segments_.end() || writeSegment_->filled == 0) return;
    segments_.insert(writeSegment_, Segment(writeSegment_->readable()));
    writeSegment_->data = writeSegment_->writable();
    writeSegment_->filled = 0;
}

// Shortens the readable data to its first len bytes, len at most readAvailable_. After the split,
// readable segments all precede write space. With segments filled 10 and 20, truncate(15) leaves 5
// after the first, trims the second to 5 bytes, then erases later readable segments up to the
// first one with filled 0. A len of 0 erases every readable segment.
void Buffer::truncate(size_t len) {
    if (len == readAvailable_) return;
    splitWriteSegment();
    readAvailable_ = len;
    auto it = segments_.begin();
    uint64_t remaining = len;
    if (remaining > 0) {
        for (;; ++it) {
            if (remaining <= it->filled) {
                it->filled = remaining;
                it->data.length = remaining;
                ++it;
                break;
            }
            remaining -= it->filled;
        }
    }
    while (it != segments_.end() && it->filled > 0) it = segments_.erase(it);
}

std::vector<iovec> Buffer::readBuffers(size_t len) const {
    // ~0 or any value past readAvailable_ selects all readable bytes; nothing is copied.
    uint64_t remaining = len == ~size_t(0) ? readAvailable_ : std::min<uint64_t>(len, readAvailable_);
    std::vector<iovec> result;
    result.reserve(segments_.size());
    for (auto it = segments_.begin(); remaining > 0 && it != segments_.end(); ++it) {
        uint64_t n = std::min(it->filled, remaining);
        emit(result, it->data.start, n);
        remaining -= n;
    }
    return result;
}

// Returns one contiguous entry. If the front segment already holds len bytes it is returned as is;
// without coalesce the caller gets just the front segment's bytes. With coalesce all readable
// bytes are copied into one slice and the buffer is rebuilt as that single segment.
iovec Buffer::readBuffer(size_t len, bool coalesce) {
    if (len == ~size_t(0)) len = readAvailable_;
    // An empty buffer yields a zero-length entry with a null pointer.
    if (readAvailable_ == 0) return iovec{0, nullptr};
    const Segment& front = segments_.front();
    if (front.filled >= len) return entry(front.data.start, len);
    if (!coalesce) return entry(front.data.start, front.filled);

    Slice whole;
    // The write segment's free space is reused when it can hold every readable byte, avoiding an
    // allocation.
    if (writeSegment_ != segments_.end() && writeSegment_->freeSpace() >= readAvailable_) {
        whole = writeSegment_->writable().slice(0, readAvailable_);
    } else {
        whole = allocate(readAvailable_);
    }
    // The copy must happen before segments_ is cleared, since clearing releases the old blocks;
    // whole.storage keeps a reused block alive.
    copyOut(whole.start, readAvailable_);
    segments_.clear();
    segments_.push_back(Segment(whole));
    // Any free space beyond the copied bytes is given up, leaving the buffer without write space.
    writeAvailable_ = 0;
    writeSegment_ = segments_.end();
    return entry(whole.start, std::min<uint64_t>(len, readAvailable_));
}

// Ensures len bytes of space, ~0 meaning the current write space, then lists them from the write
// segment onward; the caller fills them and calls produce with the count written.
std::vector<iovec> Buffer::writeBuffers(size_t len) {
    if (len == ~size_t(0)) len = writeAvailable_;
    reserve(len);
    std::vector<iovec> result;
    result.reserve(segments_.size());
    uint64_t remaining = len;
    for (auto it = writeSegment_; remaining > 0 && it != segments_.end(); ++it) {
        uint64_t n = std::min(it->freeSpace(), remaining);
        emit(result, it->data.start + it->filled, n);
        remaining -= n;
    }
    return result;
}

// If the write segment is too small, without coalesce only its free space is returned; with
// coalesce compact drops all write space and reserve(len) adds a fresh block of 2 × len, so the
// result is contiguous.
iovec Buffer::writeBuffer(size_t len, bool coalesce) {
    if (len == 0) return iovec{0, nullptr};
    if (writeAvailable_ == 0) {
        reserve(len);
    } else if (writeSegment_->freeSpace() < len) {
        if (!coalesce)
            return entry(writeSegment_->data.start + writeSegment_->filled, writeSegment_->freeSpace());
        compact();
        reserve(len);
    }
    return entry(writeSegment_->data.start + writeSegment_->filled, len);
}

Buffer::SegmentList::iterator Buffer::lastReadable() {
    // Called after splitWriteSegment(): readable segments are exactly those before the write segment.
    if (readAvailable_ == 0) return segments_.end();
    return std::prev(writeSegment_);
}

// Appends the first len readable bytes of other by sharing its blocks: each of other's readable
// segments contributes a slice of its filled bytes, inserted before this buffer's write segment.
void Buffer::copyIn(const Buffer& other, size_t len) {
    if (len == ~size_t(0)) len = other.readAvailable_;
    if (len == 0) return;
    // Taking a copy first avoids inserting into the list being iterated; the copy shares blocks,
    // not bytes.
    if (&other == this) {
        Buffer self(*this);
        copyIn(self, len);
        return;
    }
    splitWriteSegment();
    uint64_t remaining = len;
    bool first = true;
    for (auto it = other.segments_.begin(); remaining > 0 && it != other.segments_.end(); ++it) {
        uint64_t n = std::min(it->filled, remaining);
        // A segment with filled 0 is write space, which follows every readable segment, so no more
        // bytes are readable.
        if (n == 0) break;
        Slice piece = it->data.slice(0, n);
        // Only the first piece is checked against this buffer's last readable segment; later
        // pieces are inserted as they come.
        auto last = first ? lastReadable() : segments_.end();
        if (last != segments_.end() && last->data.storage == piece.storage &&
            last->data.start + last->data.length == piece.start) {
            // Consecutive pieces of one block (a stream slicing its own buffer) stay one segment.
            last->data.length += n;
            last->filled += n;
        } else {
            // writeSegment_ is end() when there is no write space, so the piece is then appended.
            segments_.insert(writeSegment_, Segment(piece));
        }
        readAvailable_ += n;
        remaining -= n;
        first = false;
    }
}

// Fills existing write space first through produce, then copies any remainder into one new block
// of exactly that size. If the loop ends with bytes left, writeSegment_ is end(), so the back of
// the list follows every readable byte.
void Buffer::copyIn(const void* memory, size_t len) {
    auto* src = static_cast<const unsigned char*>(memory);
    uint64_t remaining = len;
    while (remaining > 0 && writeSegment_ != segments_.end()) {
        uint64_t n = std::min(writeSegment_->freeSpace(), remaining);
        std::memcpy(writeSegment_->data.start + writeSegment_->filled, src, n);
        src += n;
        remaining -= n;
        produce(n);
    }
    if (remaining == 0) return;
    Slice block = allocate(remaining);
    std::memcpy(block.start, src, remaining);
    segments_.push_back(Segment(block));
    readAvailable_ += remaining;
}

// len must not exceed readAvailable_, which bounds the walk over the segments.
void Buffer::copyOut(void* memory, size_t len) const {
    auto* dst = static_cast<unsigned char*>(memory);
    uint64_t remaining = len;
    for (auto it = segments_.begin(); remaining > 0; ++it) {
        uint64_t n = std::min(it->filled, remaining);
        std::memcpy(dst, it->data.start, n);
        dst += n;
        remaining -= n;
    }
}

// segStart is the offset of each segment's first byte. With two 10-byte segments and start 15, the
// first is skipped, since 0 + 10 <= 15, and the second is searched from byte 5 for 5 bytes.
ptrdiff_t Buffer::find(char delimiter, size_t len, size_t start) const {
    const uint64_t limit = std::min<uint64_t>(len, readAvailable_);
    uint64_t segStart = 0;
    for (auto it = segments_.begin(); segStart < limit; segStart += it->filled, ++it) {
        const uint64_t segLen = std::min(it->filled, limit - segStart);
        if (segStart + segLen <= start) continue;
        const uint64_t skip = start > segStart ? start - segStart : 0;
        if (const void* hit = std::memchr(it->data.start + skip, delimiter, segLen - skip)) {
            return static_cast<ptrdiff_t>(segStart +
                                          (static_cast<const unsigned char*>(hit) - it->data.start));
        }
    }
    return -1;
}

// Finds candidates for the first delimiter byte with memchr, then compares the rest, possibly
// across segment boundaries.
ptrdiff_t Buffer::find(const std::string& delimiter, size_t len, size_t start) const {
    const uint64_t limit = std::min<uint64_t>(len, readAvailable_);
    const uint64_t dlen = delimiter.size();
    if (dlen == 0 || dlen > limit) return -1;
    const auto first = static_cast<unsigned char>(delimiter[0]);
    uint64_t segStart = 0;
    for (auto it = segments_.begin(); segStart + dlen <= limit && it != segments_.end(); ++it) {
        const uint64_t segLen = std::min(it->filled, limit - segStart);
        uint64_t pos = start > segStart ? start - segStart : 0;
        while (pos < segLen) {
            const void* hit = std::memchr(it->data.start + pos, first, segLen - pos);
            if (!hit) break;
            pos = static_cast<const unsigned char*>(hit) - it->data.start;
            // Later candidates start further on, so once one would run past limit none can match.
            if (segStart + pos + dlen > limit) return -1;
            // Compare the rest, continuing into the following segments when the candidate crosses one.
            auto cur = it;
            uint64_t at = pos;
            uint64_t matched = 0;
            while (matched < dlen) {
                // The limit check above guarantees the following segments hold the rest of the
                // candidate.
                if (at == cur->filled) {
                    ++cur;
                    at = 0;
                    continue;
                }
                uint64_t n = std::min(cur->filled - at, dlen - matched);
                if (std::memcmp(cur->data.start + at, delimiter.data() + matched, n) != 0) break;
                matched += n;
                at += n;
            }
            if (matched == dlen) return static_cast<ptrdiff_t>(segStart + pos);
            // Mismatch: resume the scan one byte after this candidate.
            ++pos;
        }
        segStart += it->filled;
    }
    return -1;
}

// A null function throws bad_function_call before any call; otherwise dg sees each segment's
// readable bytes in order, up to len.
void Buffer::visit(const std::function<void(const void*, size_t)>& dg, size_t len) const {
    if (!dg) throw std::bad_function_call();
    uint64_t remaining = std::min<uint64_t>(len, readAvailable_);
    for (auto it = segments_.begin(); remaining > 0; ++it) {
        uint64_t n = std::min(it->filled, remaining);
        dg(it->data.start, n);
        remaining -= n;
    }
}

// Compares the common prefix with memcmp and returns its result on the first difference; if the
// prefix matches, the length difference is returned, so a buffer holding "abc" against "abcd"
// gives -1.
int Buffer::compare(const void* memory, size_t len) const {
    const int diff = static_cast<int32_t>(static_cast<uint32_t>(readAvailable_) - static_cast<uint32_t>(len));
    auto* other = static_cast<const unsigned char*>(memory);
    uint64_t remaining = std::min<uint64_t>(readAvailable_, len);
    for (auto it = segments_.begin(); remaining > 0; ++it) {
        uint64_t n = std::min(it->filled, remaining);
        if (int r = std::memcmp(it->data.start, other, n)) return r;
        other += n;
        remaining -= n;
    }
    return diff;
}

std::string Buffer::toString(size_t len) const {
    // Sized to the available bytes, then copyOut overwrites the zero fill.
    std::string result(std::min<uint64_t>(len, readAvailable_), '\0');
    copyOut(result.data(), result.size());
    return result;
}

}  // namespace Quarnel
