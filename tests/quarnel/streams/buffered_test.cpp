/*
 * Checks BufferedStream over a scripted parent that serves a set number of bytes per read, can
 * fail reads or writes, and records every call; memory streams serve the seeking cases. The cases
 * follow reads requested in whole buffer sizes, partial reads, and failures after some data was
 * handed over. They also cover find with its sanity limit, unread, gathering and flushing of
 * writes, and what close does first. Finally they check that reads, writes, seeks and truncate
 * over a seekable parent keep one logical position.
 */
#include "quarnel/streams/buffered.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quarnel/exception.h"
#include "quarnel/streams/memory.h"

using namespace Quarnel;

namespace {

// A parent that serves its data at most `chunk` bytes per read and records every call.
class Scripted : public Stream {
public:
    // A chunk of ~0 places no limit on how much a read serves.
    explicit Scripted(std::string data = std::string(), size_t chunk = ~size_t(0))
        : data_(std::move(data)), chunk_(chunk) {}
    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }
    using Stream::read;
    using Stream::write;
    // The length asked is recorded before any failure, so tests see every request. Each read
    // serves at most chunk bytes, and 0 at the end of the data.
    size_t read(Buffer& buffer, size_t len) override {
        reads.push_back(len);
        if (failReads) throw std::runtime_error("read failed");
        size_t n = std::min({len, chunk_, data_.size() - at_});
        buffer.copyIn(data_.data() + at_, n);
        at_ += n;
        return n;
    }
    size_t write(const void* buffer, size_t len) override {
        writes.push_back(len);
        // failOnWrite counts calls including the failing one. Since the current call is already
        // recorded, the value 0 never matches.
        if (failWrites || writes.size() == failOnWrite) throw std::runtime_error("write failed");
        size_t n = std::min(len, writeLimit);
        written.append(static_cast<const char*>(buffer), n);
        return n;
    }
    void close(CloseType type) override { closes.push_back(type); }
    void flush(bool flushParent) override { flushes.push_back(flushParent); }

    std::vector<size_t> reads, writes;
    std::vector<int> closes;
    std::vector<bool> flushes;
    std::string written;
    bool failReads = false, failWrites = false;
    size_t failOnWrite = 0;  // the number of the write call that fails, counting from 1
    size_t writeLimit = ~size_t(0);

private:
    std::string data_;
    size_t chunk_;
    size_t at_ = 0;
};

// Reads once rather than in a loop, so a short result stays visible.
std::string readSome(Stream& s, size_t len) {
    std::string out(len, '\0');
    out.resize(s.read(out.data(), len));
    return out;
}

// Seeks back to 0 so reads start at the written text.
std::shared_ptr<MemoryStream> memoryOf(const std::string& text) {
    auto s = std::make_shared<MemoryStream>();
    s->write(text.data(), text.size());
    s->seek(0);
    return s;
}

}  // namespace

// The default buffer is 65536, and a read of 0 never touches the parent. The first 1-byte read
// asks for one whole buffer. The next wants 131072 with 65535 held, so it needs 65537 more,
// rounded up to two buffers: 131072.
TEST(BufferedStream, ReadsTheParentInWholeBufferSizes) {
    auto parent = std::make_shared<Scripted>(std::string(200000, 'x'));
    BufferedStream s(parent);
    EXPECT_EQ(s.bufferSize(), 65536u);
    EXPECT_EQ(readSome(s, 0), "");
    EXPECT_TRUE(parent->reads.empty());
    EXPECT_EQ(readSome(s, 1).size(), 1u);
    EXPECT_EQ(readSome(s, 65535 + 65537).size(), 131072u);
    // The first read asked for one buffer; the second had 65,535 bytes buffered and wanted 65,537 more.
    ASSERT_GE(parent->reads.size(), 2u);
    EXPECT_EQ(parent->reads[0], 65536u);
    EXPECT_EQ(parent->reads[1], 131072u);
}

TEST(BufferedStream, AReadOfEverythingReturnsData) {
    // ~0 asks for all there is; rounded up to whole buffers it must not wrap to a request of nothing.
    for (size_t bufferSize : {size_t(65536), size_t(3)}) {
        SCOPED_TRACE(bufferSize);
        const std::string data(200000, 'x');
        auto parent = std::make_shared<Scripted>(data, 70000);
        BufferedStream s(parent);
        s.setBufferSize(bufferSize);
        Buffer buffer;
        // The parent serves 70000 bytes per call, so several calls are needed.
        EXPECT_EQ(s.read(buffer, ~size_t(0)), data.size());
        EXPECT_TRUE(buffer.toString() == data);
        for (size_t asked : parent->reads) {
            EXPECT_GT(asked, 0u);
            EXPECT_EQ(asked % bufferSize, 0u);
            EXPECT_LE(asked, size_t(16) << 20);  // what the parent is asked for becomes buffer space
        }
        // Once the data is exhausted, the same request returns 0.
        EXPECT_EQ(s.read(buffer, ~size_t(0)), 0u);
    }
}

TEST(BufferedStream, PartialReads) {
    auto slow = std::make_shared<Scripted>("abcdefghijklmnop", 3);
    BufferedStream whole(slow);
    // With a buffer of 4 and a parent that gives 3 bytes per read, the read loops until it has 10
    // bytes, and every request is a multiple of 4.
    whole.setBufferSize(4);
    EXPECT_EQ(readSome(whole, 10), "abcdefghij");
    EXPECT_GT(slow->reads.size(), 1u);
    for (size_t asked : slow->reads) EXPECT_EQ(asked % 4, 0u);

    auto slow2 = std::make_shared<Scripted>("abcdefghijklmnop", 3);
    BufferedStream partial(slow2);
    // With partial reads on, a single parent read is made and its 3 bytes are returned.
    partial.setPartialReads(true);
    EXPECT_EQ(readSome(partial, 10), "abc");
    EXPECT_EQ(slow2->reads.size(), 1u);
    EXPECT_EQ(readSome(partial, 10), "def");

    auto shortParent = std::make_shared<Scripted>("abc");
    // A parent that ends early yields what it had, and then 0.
    BufferedStream ending(shortParent);
    EXPECT_EQ(readSome(ending, 10), "abc");
    EXPECT_EQ(readSome(ending, 10), "");
}

TEST(BufferedStream, ParentReadFailures) {
    auto parent = std::make_shared<Scripted>("abcdef", 2);
    BufferedStream s(parent);
    // With a buffer of 2, the first read pulled "ab" and returned "a", leaving "b" held.
    s.setBufferSize(2);
    EXPECT_EQ(readSome(s, 1), "a");
    parent->failReads = true;
    EXPECT_EQ(readSome(s, 4), "b");                    // something was handed over: the failure is swallowed
    EXPECT_THROW(readSome(s, 4), std::runtime_error);  // nothing handed over: it passes on
}

TEST(BufferedStream, FindWithinTheSanityLimit) {
    auto parent = std::make_shared<Scripted>("0123456789\n");
    BufferedStream s(parent);
    // Finds the newline at 10, within the limit of 10 bytes, and consumes nothing.
    EXPECT_EQ(s.find('\n', 10), 10);
    EXPECT_EQ(readSome(s, 20), "0123456789\n");

    auto noNewline = std::make_shared<Scripted>("0123456789ab");
    BufferedStream t(noNewline);
    // With a buffer of 11 and a limit of 10, non-throwing find returns minus one more than the
    // bytes held: 11 held gives -12. The throwing form decides from those same bytes.
    t.setBufferSize(11);
    EXPECT_EQ(t.find('\n', 10, false), -12);
    size_t reads = noNewline->reads.size();
    EXPECT_THROW(t.find('\n', 10), BufferOverflowException);
    EXPECT_EQ(noNewline->reads.size(), reads);  // the eleven bytes held were enough to decide

    auto ends = std::make_shared<Scripted>("abc", 1);
    BufferedStream u(ends);
    u.setBufferSize(1);
    // At end of stream, with 3 bytes held, non-throwing find gives -(3 + 1) = -4, and the throwing
    // form gives UnexpectedEofException.
    EXPECT_EQ(u.find("\r\n", ~size_t(0), false), -4);
    EXPECT_THROW(u.find("\r\n"), UnexpectedEofException);
    EXPECT_EQ(readSome(u, 10), "abc");  // find consumed nothing
}

TEST(BufferedStream, FindsAStringThatArrivesInPieces) {
    // The data arrives 3 bytes at a time into a 16-byte buffer. "--\r\n" first appears at 22, so
    // more than one buffer's worth has to be held before readLine returns through the CRLF.
    auto parent = std::make_shared<Scripted>("--boundary-x--boundary--\r\nrest", 3);
    BufferedStream s(parent);
    s.setBufferSize(16);
    EXPECT_EQ(s.find("--\r\n"), 22);
    EXPECT_EQ(s.readLine(), "--boundary-x--boundary--\r\n");
}

TEST(BufferedStream, UnreadGoesInFront) {
    auto parent = std::make_shared<Scripted>("world");
    BufferedStream s(parent);
    EXPECT_EQ(readSome(s, 2), "wo");
    size_t reads = parent->reads.size();
    // Puts the first 5 bytes in front of what is held. Reading them costs no parent read, and the
    // parent's data follows after them.
    s.unread(Buffer("hello "), 5);
    EXPECT_EQ(readSome(s, 5), "hello");
    EXPECT_EQ(parent->reads.size(), reads);
    EXPECT_EQ(readSome(s, 10), "rld");
}

TEST(BufferedStream, WritesAreGatheredUntilABufferIsFull) {
    auto parent = std::make_shared<Scripted>();
    BufferedStream s(parent);
    // Three writes of 1000 stay below the 65536 buffer and are held back.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.write(std::string(1000, 'a' + i).data(), 1000), 1000u);
    EXPECT_TRUE(parent->writes.empty());
    // flush(false) sends all 3000 bytes as one write without flushing the parent; flush() flushes
    // it too.
    s.flush(false);
    EXPECT_EQ(parent->writes, std::vector<size_t>{3000});
    EXPECT_TRUE(parent->flushes.empty());
    s.flush();
    EXPECT_EQ(parent->flushes, std::vector<bool>{true});
    EXPECT_EQ(parent->written, std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));

    s.setBufferSize(10);
    s.write("0123456789abc", 13);  // a full buffer goes at once, whole
    EXPECT_EQ(parent->writes.back(), 13u);
}

TEST(BufferedStream, WholeBufferFlushing) {
    auto parent = std::make_shared<Scripted>();
    BufferedStream s(parent);
    s.setBufferSize(4);
    // With flushing in multiples of the buffer, 10 bytes into a buffer of 4 send 8 and keep 2.
    // Adding 2 makes 4, which is sent whole, and close sends the last byte.
    s.setFlushMultiplesOfBuffer(true);
    s.write("0123456789", 10);
    EXPECT_EQ(parent->writes, std::vector<size_t>{8});
    s.write("ab", 2);
    EXPECT_EQ(parent->writes, (std::vector<size_t>{8, 4}));
    s.write("c", 1);
    s.close();
    EXPECT_EQ(parent->written, "0123456789abc");
}

TEST(BufferedStream, ParentWriteFailures) {
    auto parent = std::make_shared<Scripted>();
    BufferedStream s(parent);
    s.setBufferSize(4);
    s.write("ab", 2);
    parent->failWrites = true;
    EXPECT_THROW(s.write("cd", 2), std::runtime_error);  // none of it reached the parent: taken back
    parent->failWrites = false;
    s.flush(false);
    EXPECT_EQ(parent->written, "ab");

    // Some of a call's bytes reached the parent before it failed: the call succeeds and the rest waits.
    auto slow = std::make_shared<Scripted>();
    BufferedStream t(slow);
    t.setBufferSize(4);
    // From now on each parent write takes at most 3 bytes.
    slow->writeLimit = 3;
    t.write("012345", 6);  // the parent takes "012"
    slow->failOnWrite = 4;
    EXPECT_EQ(t.write("6789abcd", 8), 8u);  // "345", then "678", then a failure
    t.flush(false);
    // The bytes not sent before the failure stay buffered, and flush delivers them in order.
    EXPECT_EQ(slow->written, "0123456789abcd");
}

TEST(BufferedStream, CloseWritesPendingBytesThenClosesTheParent) {
    auto parent = std::make_shared<Scripted>("data");
    BufferedStream s(parent);
    s.write("xyz", 3);
    EXPECT_EQ(readSome(s, 1), "d");
    // close(READ) goes to the parent without writing. close(WRITE) first writes the pending bytes.
    // Neither one flushes the parent.
    s.close(Stream::READ);
    EXPECT_TRUE(parent->writes.empty());
    EXPECT_EQ(parent->closes, std::vector<int>{Stream::READ});
    s.close(Stream::WRITE);
    EXPECT_EQ(parent->written, "xyz");
    EXPECT_EQ(parent->closes, (std::vector<int>{Stream::READ, Stream::WRITE}));
    EXPECT_TRUE(parent->flushes.empty());

    auto failing = std::make_shared<Scripted>();
    auto t = std::make_unique<BufferedStream>(failing);
    t->write("abc", 3);
    failing->failWrites = true;
    EXPECT_THROW(t->close(), std::runtime_error);
    EXPECT_EQ(failing->closes, std::vector<int>{Stream::BOTH});  // closed before the failure passes on
}

TEST(BufferedStream, SeekingOverASeekableParent) {
    auto parent = memoryOf("0123456789abcdefghij");
    BufferedStream s(parent);
    // One fill of 8 moved the parent to 8. Seeks within the held bytes leave the parent where it
    // is.
    s.setBufferSize(8);
    EXPECT_EQ(readSome(s, 2), "01");
    EXPECT_EQ(s.seek(0, Stream::CURRENT), 2);
    EXPECT_EQ(parent->seek(0, Stream::CURRENT), 8);  // untouched by asking
    EXPECT_EQ(s.seek(3, Stream::CURRENT), 5);        // within the buffered bytes
    EXPECT_EQ(parent->seek(0, Stream::CURRENT), 8);
    EXPECT_EQ(readSome(s, 2), "56");
    // 15 lies past the held bytes; the next read starts there.
    EXPECT_EQ(s.seek(15), 15);
    EXPECT_EQ(readSome(s, 2), "fg");
    EXPECT_EQ(s.seek(-3, Stream::END), 17);
    EXPECT_EQ(readSome(s, 5), "hij");
    EXPECT_EQ(s.size(), 20);
}

TEST(BufferedStream, MixedReadsAndWritesLandWhereTheyBelong) {
    auto parent = memoryOf("0123456789");
    BufferedStream s(parent);
    EXPECT_EQ(readSome(s, 2), "01");
    // After reading "01" the write lands at offset 2, and the read position moves past it to 4.
    s.write("AB", 2);  // logically at position 2
    EXPECT_EQ(s.seek(0, Stream::CURRENT), 4);
    EXPECT_EQ(readSome(s, 2), "45");
    s.flush(false);
    EXPECT_EQ(parent->buffer().toString(), "01AB456789");
    EXPECT_EQ(s.size(), 10);
    // The write overwrites bytes inside the file, so the size stays 10. After seeking to the end,
    // the "!" extends the file.
    s.write("xyz", 3);
    EXPECT_EQ(s.size(), 10);  // still within the file
    s.seek(0, Stream::END);
    s.write("!", 1);
    s.close();
    EXPECT_EQ(parent->buffer().toString(), "01AB45xyz9!");
}

TEST(BufferedStream, TruncateKeepsTheLogicalPosition) {
    auto parent = memoryOf("0123456789");
    BufferedStream s(parent);
    EXPECT_EQ(readSome(s, 2), "01");
    // Cuts the parent's data to 5 bytes while keeping position 2, so the write replaces "2".
    s.truncate(5);
    EXPECT_EQ(s.seek(0, Stream::CURRENT), 2);
    s.write("X", 1);
    s.close();
    EXPECT_EQ(parent->buffer().toString(), "01X34");
}

TEST(BufferedStream, SeekFromTheEndNeedsASize) {
    auto parent = std::make_shared<Scripted>("abc");
    BufferedStream s(parent);
    // Seeking from END needs the parent's size, which this parent cannot report.
    EXPECT_THROW(s.seek(-1, Stream::END), OperationNotSupportedException);  // the parent cannot tell
    auto counted = std::make_shared<MemoryStream>();
    struct NoSize : FilterStream {
        using FilterStream::FilterStream;
        bool supportsSize() override { return false; }
        using Stream::read;
        size_t read(Buffer& b, size_t len) override { return parent()->read(b, len); }
    };
    // A parent that reports no size support gives invalid_argument instead.
    BufferedStream t(std::make_shared<NoSize>(counted, true));
    EXPECT_THROW(t.seek(-1, Stream::END), std::invalid_argument);
}

TEST(BufferedStream, Capabilities) {
    BufferedStream overMemory(std::make_shared<MemoryStream>());
    EXPECT_TRUE(overMemory.supportsFind());
    EXPECT_FALSE(overMemory.supportsUnread());  // read, write and seek: unread would be ambiguous
    BufferedStream overReader(std::make_shared<Scripted>());
    EXPECT_TRUE(overReader.supportsFind());
    EXPECT_TRUE(overReader.supportsUnread());  // it writes too, but cannot seek
}
