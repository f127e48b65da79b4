#pragma once
// The segmented byte buffer every stream reads into and writes from. Segments are windows on blocks of
// storage shared by reference count, so data moves between buffers, is split and trimmed without
// copying. A buffer holds readable data at its front and free write space behind it: writers fill write
// space and produce() it, readers look at readable data and consume() it.
//
// Not thread-safe: one fiber uses a buffer at a time. Buffers that share storage may live on different
// threads, since bytes are never written after they became readable.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Quarnel {

// One scatter/gather entry, laid out as the socket calls take it: a 32-bit length, then the pointer.
struct iovec {
    uint32_t iov_len;
    void* iov_base;
};

class Buffer {
public:
    // A window on shared storage. Caller memory lent with adopt() is held with a deleter that does nothing.
    struct Slice {
        unsigned char* start = nullptr;
        uint64_t length = 0;
        std::shared_ptr<unsigned char[]> storage;

        Slice() = default;
        Slice(unsigned char* start, uint64_t length, std::shared_ptr<unsigned char[]> storage);
        // A window on the same storage `offset` bytes in; ~0 as length means to the end of this window.
        Slice slice(uint64_t offset, uint64_t length = ~0ull) const;
    };

    // One link of the chain: the first `filled` bytes of `data` are readable, the rest is write space.
    struct Segment {
        uint64_t filled;
        Slice data;

        explicit Segment(Slice readable);  // entirely readable
        Segment(Slice space, uint64_t filled);
        Slice readable() const { return data.slice(0, filled); }
        Slice writable() const { return data.slice(filled); }
        uint64_t freeSpace() const { return data.length - filled; }
    };

    Buffer();
    explicit Buffer(const char* text);
    Buffer(const void* data, size_t len);
    // Copies share the readable data; write space is never shared, so a copy starts without any.
    Buffer(const Buffer& other);
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(const Buffer& other);
    Buffer& operator=(Buffer&& other) noexcept;
    ~Buffer() = default;

    size_t readAvailable() const { return readAvailable_; }
    size_t writeAvailable() const { return writeAvailable_; }
    void clear();

    void reserve(size_t len);
    // Lends the caller's memory as write space; it is never freed and must outlive every segment over it.
    void adopt(void* memory, size_t len);
    void compact();
    void produce(size_t len);
    void consume(size_t len);
    void truncate(size_t len);

    std::vector<iovec> readBuffers(size_t len = ~size_t(0)) const;
    iovec readBuffer(size_t len, bool coalesce);
    std::vector<iovec> writeBuffers(size_t len = ~size_t(0));
    iovec writeBuffer(size_t len, bool coalesce);

    void copyIn(const Buffer& other, size_t len = ~size_t(0));
    void copyIn(const void* memory, size_t len);
    void copyIn(const std::string& text) { copyIn(text.data(), text.size()); }
    void copyOut(void* memory, size_t len) const;

    // The offset from the front of the first occurrence within the first `len` readable bytes, or -1. A
    // search may skip the first `start` bytes, which a caller that searched them before knows to hold no
    // occurrence, so that searching a growing buffer again does not start over.
    ptrdiff_t find(char delimiter, size_t len = ~size_t(0), size_t start = 0) const;
    ptrdiff_t find(const std::string& delimiter, size_t len = ~size_t(0), size_t start = 0) const;
    void visit(const std::function<void(const void*, size_t)>& dg, size_t len = ~size_t(0)) const;
    int compare(const void* memory, size_t len) const;

    // The first `len` readable bytes (~0: all) as a string.
    std::string toString(size_t len = ~size_t(0)) const;

private:
    using SegmentList = std::list<Segment>;

    void placeWriteSpace(Segment segment);
    void splitWriteSegment();
    SegmentList::iterator lastReadable();

    SegmentList segments_;
    uint64_t readAvailable_ = 0;
    uint64_t writeAvailable_ = 0;
    SegmentList::iterator writeSegment_;
};

}  // namespace Quarnel
