/*
 * Tests how the Stream base class connects its Buffer and raw-memory forms of read and write when
 * a subclass overrides only one of them, what the default capability queries return and what
 * unsupported operations do, and how FilterStream and MutatingFilterStream pass calls on to a
 * parent. RawReader and RawWriter implement only the raw-memory form, SegmentReader only the
 * Buffer form through a hook each test sets, and Recorder logs forwarded calls and returns fixed
 * values so that forwarding can be checked by value. Each test builds its own streams, so no state
 * carries from one test to the next.
 */
#include "quarnel/streams/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarnel/exception.h"
#include "quarnel/streams/filter.h"

using namespace Quarnel;

namespace {

// Serves reads from a string through the raw-memory form only.
class RawReader : public Stream {
public:
    explicit RawReader(std::string data) : data_(std::move(data)) {}
    bool supportsRead() override { return true; }
    using Stream::read;
    // Returns min(len, bytes left), so it returns 0 once the string is used up; for example, 100
    // bytes with len 10 returns 10 and moves at_ to 10. Each requested len goes into asked, so a
    // test can see how the base class sized the raw read.
    size_t read(void* buffer, size_t len) override {
        size_t n = std::min(len, data_.size() - at_);
        std::memcpy(buffer, data_.data() + at_, n);
        at_ += n;
        asked.push_back(len);
        return n;
    }
    std::vector<size_t> asked;

private:
    std::string data_;
    size_t at_ = 0;
};

// Serves reads through the buffer form only, appending segments that the test arranges.
class SegmentReader : public Stream {
public:
    bool supportsRead() override { return true; }
    using Stream::read;
    // Must be set before the first read, since calling an empty std::function throws
    // std::bad_function_call.
    std::function<size_t(Buffer&, size_t)> onRead;
    size_t read(Buffer& buffer, size_t len) override { return onRead(buffer, len); }
};

// Records writes through the raw-memory form only.
class RawWriter : public Stream {
public:
    bool supportsWrite() override { return true; }
    using Stream::write;
    size_t write(const void* buffer, size_t len) override {
        // limit caps the bytes accepted per call to model partial writes; the default maximum
        // accepts everything.
        size_t n = std::min(len, limit);
        written.append(static_cast<const char*>(buffer), n);
        return n;
    }
    std::string written;
    size_t limit = ~size_t(0);
};

// Records the calls a filter forwards.
class Recorder : public Stream {
public:
    bool supportsSeek() override { return true; }
    bool supportsSize() override { return true; }
    bool supportsFind() override { return true; }
    bool supportsUnread() override { return true; }
    void close(CloseType type) override { closes.push_back(type); }
    void flush(bool flushParent) override { flushes.push_back(flushParent); }
    // Echoes the offset and ignores the anchor, so a test can tell the value reached the parent
    // unchanged.
    long long seek(long long offset, Anchor) override { return offset; }
    long long size() override { return 42; }
    ptrdiff_t find(char, size_t, bool) override { return 7; }
    void unread(const Buffer&, size_t) override { ++unreads; }
    std::vector<int> closes;
    std::vector<bool> flushes;
    int unreads = 0;
};

// Overrides only supportsSeek, to show that supportsTell follows it by default.
class SeekOnly : public Stream {
public:
    bool supportsSeek() override { return true; }
};

}  // namespace

TEST(Stream, RawReadServesBufferReadsWithinTheWriteSegment) {
    RawReader s(std::string(100, 'x'));
    Buffer b;
    b.reserve(5);  // a 10-byte write segment
    // Although 100 bytes are asked for, the base read requests only the 10 bytes of the write
    // segment from the raw form, so both the result and asked show 10.
    EXPECT_EQ(s.read(b, 100), 10u);
    EXPECT_EQ(s.asked, std::vector<size_t>{10});
    EXPECT_EQ(b.toString(), std::string(10, 'x'));
}

TEST(Stream, BufferReadWritesStraightIntoTheCallersMemory) {
    SegmentReader s;
    void* seen = nullptr;
    s.onRead = [&](Buffer& b, size_t len) {
        iovec span = b.writeBuffer(len, false);
        seen = span.iov_base;
        std::memcpy(span.iov_base, "hello", 5);
        b.produce(5);
        return size_t(5);
    };
    char memory[16] = {};
    EXPECT_EQ(s.read(memory, sizeof memory), 5u);
    // Equal pointers show the Buffer handed to onRead wrapped the caller's array, so the bytes
    // were not staged elsewhere first.
    EXPECT_EQ(seen, memory);
    EXPECT_EQ(std::string(memory, 5), "hello");
}

TEST(Stream, BufferReadOfForeignSegmentsIsCopiedOut) {
    SegmentReader s;
    Buffer held("ab");
    s.onRead = [&](Buffer& b, size_t) {
        // "ab" is a segment the caller's memory does not hold, so the base read has to copy it
        // out.
        b.copyIn(held);
        return size_t(2);
    };
    char memory[8] = {};
    EXPECT_EQ(s.read(memory, sizeof memory), 2u);
    EXPECT_EQ(std::string(memory, 2), "ab");
}

TEST(Stream, BufferReadOfSegmentsInsideTheCallersMemoryKeepsEveryByte) {
    // The second segment lies in the caller's memory one byte in; copying the first segment straight to
    // the front would overwrite it before it is read.
    SegmentReader s;
    s.onRead = [](Buffer& b, size_t len) {
        auto* memory = static_cast<char*>(b.writeBuffer(len, false).iov_base);
        std::memcpy(memory + 1, "cdef", 4);
        Buffer inside;
        inside.adopt(memory + 1, 4);
        inside.produce(4);
        Buffer outside("ab");
        // "ab" is copied in ahead of the inside segment, so it belongs at offsets 0 and 1 while
        // "cdef" starts at offset 1 and must end up at 2 to 5.
        b.copyIn(outside);
        b.copyIn(inside);
        return size_t(6);
    };
    char memory[16] = {};
    EXPECT_EQ(s.read(memory, sizeof memory), 6u);
    EXPECT_EQ(std::string(memory, 6), "abcdef");
}

TEST(Stream, WritesGoThroughTheOtherForm) {
    RawWriter s;
    s.limit = 3;
    Buffer b;
    Buffer one("abcd"), two("ef");
    b.copyIn(one);
    b.copyIn(two);
    EXPECT_EQ(s.write(b, 6), 3u);  // one span of the first segment, as far as the stream accepts
    EXPECT_EQ(s.written, "abc");
    s.limit = ~size_t(0);
    EXPECT_EQ(s.write(b, 6), 4u);  // the buffer form does not consume: the caller does
    EXPECT_EQ(s.write("xyz", 3), 3u);
    // "abc" is from the limited first call, "abcd" from the second (the unconsumed buffer still
    // begins with the whole first segment), and "xyz" from the raw call.
    EXPECT_EQ(s.written, "abcabcdxyz");
}

TEST(Stream, CapabilityDefaultsAndUnsupportedOperations) {
    SeekOnly s;
    EXPECT_TRUE(s.supportsTell());
    RawReader r("");
    EXPECT_FALSE(r.supportsTell());
    // A stream that only reads gets the default answers: positioning, sizing, truncating,
    // searching and unread all throw.
    EXPECT_THROW(r.seek(0), OperationNotSupportedException);
    EXPECT_THROW(r.size(), OperationNotSupportedException);
    EXPECT_THROW(r.truncate(0), OperationNotSupportedException);
    EXPECT_THROW(r.find('x'), OperationNotSupportedException);
    EXPECT_THROW(r.find("x"), OperationNotSupportedException);
    EXPECT_THROW(r.unread(Buffer("x")), OperationNotSupportedException);
    // With no remote-close support, the returned connection is not connected.
    EXPECT_FALSE(r.onRemoteClose([] {}).connected());
}

TEST(FilterStream, CloseReachesTheParentOnlyWhenOwned) {
    auto parent = std::make_shared<Recorder>();
    // false means the filter borrows the parent, so closing it does not reach the parent; with
    // true the close type is passed on unchanged.
    FilterStream borrowed(parent, false);
    borrowed.close(Stream::READ);
    EXPECT_TRUE(parent->closes.empty());
    FilterStream owning(parent, true);
    owning.close(Stream::WRITE);
    EXPECT_EQ(parent->closes, std::vector<int>{Stream::WRITE});
}

TEST(FilterStream, FlushReachesTheParentOnlyWhenAsked) {
    auto parent = std::make_shared<Recorder>();
    FilterStream f(parent, false);
    // flush(false) stays in the filter; only flush(true) reaches the parent.
    f.flush(false);
    EXPECT_TRUE(parent->flushes.empty());
    f.flush(true);
    EXPECT_EQ(parent->flushes, std::vector<bool>{true});
}

TEST(FilterStream, ForwardsPositioningAndSearching) {
    auto parent = std::make_shared<Recorder>();
    FilterStream f(parent, false);
    EXPECT_TRUE(f.supportsSeek());
    EXPECT_TRUE(f.supportsTell());
    EXPECT_EQ(f.seek(5, Stream::CURRENT), 5);
    EXPECT_EQ(f.size(), 42);
    EXPECT_EQ(f.find('x'), 7);
    f.unread(Buffer("x"));
    EXPECT_EQ(parent->unreads, 1);
    auto other = std::make_shared<Recorder>();
    f.setParent(other);
    EXPECT_EQ(f.parent(), other);
    EXPECT_TRUE(parent->closes.empty());  // replaced, not closed
}

TEST(MutatingFilterStream, RefusesPositioningEvenOverACapableParent) {
    auto parent = std::make_shared<Recorder>();
    // Although Recorder supports every positioning operation, the mutating filter reports none and
    // throws on each without touching the parent, as unreads staying 0 shows.
    MutatingFilterStream m(parent, true);
    EXPECT_FALSE(m.supportsSeek());
    EXPECT_FALSE(m.supportsTell());
    EXPECT_FALSE(m.supportsSize());
    EXPECT_FALSE(m.supportsFind());
    EXPECT_FALSE(m.supportsUnread());
    EXPECT_THROW(m.seek(0), OperationNotSupportedException);
    EXPECT_THROW(m.size(), OperationNotSupportedException);
    EXPECT_THROW(m.truncate(1), OperationNotSupportedException);
    EXPECT_THROW(m.find('x'), OperationNotSupportedException);
    EXPECT_THROW(m.find("xy"), OperationNotSupportedException);
    EXPECT_THROW(m.unread(Buffer("x")), OperationNotSupportedException);
    EXPECT_EQ(parent->unreads, 0);
    // Called with no argument, close reaches the owning parent as BOTH.
    m.close();
    EXPECT_EQ(parent->closes, std::vector<int>{Stream::BOTH});
}
