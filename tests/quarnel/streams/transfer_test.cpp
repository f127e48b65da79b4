/*
 * Tests for transferStream, the copy of bytes from one stream into another, using local Source and
 * Sink streams that record what they were asked for and how often they were called. The first
 * group checks counts, the end of data and short writes on a plain thread. The second group runs
 * the copy on a test scheduler, where a Rendezvous counter shared by WaitingSource and
 * SignallingSink shows whether a read and a write were in progress at the same time. FailingSource
 * and FailingSink check which exception comes out when both sides fail.
 */
#include "quarnel/streams/transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarnel/exception.h"
#include "quarnel/log.h"
#include "quarnel/scheduler.h"
#include "quarnel/streams/memory.h"
#include "quarnel/streams/null.h"
#include "quarnel/test_scheduler.h"
#include "support/run_on_fiber.h"

using namespace Quarnel;

namespace {

// A source of `size` bytes counting 0, 1, 2 ... that records what each read asked for.
class Source : public Stream {
public:
    explicit Source(size_t size) : size_(size) {}
    bool supportsRead() override { return true; }
    using Stream::read;
    // Each call is recorded before anything is copied, so a read that returns zero at the end
    // still shows up in `asked`.
    size_t read(void* buffer, size_t len) override {
        asked.push_back(len);
        size_t n = std::min(len, size_ - at_);
        for (size_t i = 0; i < n; ++i)
            static_cast<unsigned char*>(buffer)[i] = static_cast<unsigned char>(at_ + i);
        at_ += n;
        return n;
    }
    size_t position() const { return at_; }
    std::vector<size_t> asked;

private:
    size_t size_;
    size_t at_ = 0;
};

// Takes at most `limit` bytes per write.
class Sink : public Stream {
public:
    explicit Sink(size_t limit = ~size_t(0)) : limit_(limit) {}
    bool supportsWrite() override { return true; }
    using Stream::write;
    // Short writes are the point: a limit below the offered length makes the caller call again
    // with the rest.
    size_t write(const Buffer& buffer, size_t len) override {
        size_t n = std::min(len, limit_);
        data += buffer.toString(n);
        ++calls;
        return n;
    }
    std::string data;
    int calls = 0;

private:
    size_t limit_;
};

// True when byte i of `data` equals i modulo 256, which holds only if every Source byte arrived
// once and in order.
bool counts(const std::string& data) {
    for (size_t i = 0; i < data.size(); ++i)
        if (static_cast<unsigned char>(data[i]) != static_cast<unsigned char>(i)) return false;
    return true;
}

}  // namespace

TEST(TransferStream, NothingAskedNothingRead) {
    Source src(10);
    Sink dst;
    // A count of zero finishes without a single read.
    EXPECT_EQ(transferStream(src, dst, 0), 0u);
    EXPECT_TRUE(src.asked.empty());
}

TEST(TransferStream, EmptySource) {
    Source empty(0);
    Sink dst;
    EXPECT_EQ(transferStream(empty, dst), 0u);
    Source again(0);
    // With no count an empty source simply yields zero; an explicit count that the source cannot
    // fill throws.
    EXPECT_THROW(transferStream(again, dst, 10), UnexpectedEofException);
}

TEST(TransferStream, UntilTheEndInChunks) {
    Source src(100000);
    Sink dst;
    EXPECT_EQ(transferStream(src, dst), 100000u);
    EXPECT_EQ(dst.data.size(), 100000u);
    EXPECT_TRUE(counts(dst.data));
    // 100000 bytes in reads of at most 65536 take two reads with data plus one that returns zero
    // at the end, hence at least three.
    ASSERT_GE(src.asked.size(), 3u);
    EXPECT_EQ(src.asked.front(), 65536u);
    EXPECT_EQ(src.position(), 100000u);
}

TEST(TransferStream, ExactCountLeavesTheRestUnread) {
    Source src(100);
    Sink dst;
    EXPECT_EQ(transferStream(src, dst, 60), 60u);
    // With a count the read asks for exactly what is still owed, not a full chunk, so byte 60
    // stays in the source.
    EXPECT_EQ(src.asked, std::vector<size_t>{60});
    EXPECT_EQ(dst.data.size(), 60u);
    EXPECT_EQ(src.position(), 60u);
}

TEST(TransferStream, ShortSourceWithAnExactCount) {
    Source src(50);
    Sink dst;
    EXPECT_THROW(transferStream(src, dst, 60), UnexpectedEofException);
    EXPECT_EQ(dst.data.size(), 50u);  // what was read is written first
}

TEST(TransferStream, SkippingIntoTheNullStream) {
    Source src(200000);
    // The null stream takes the skipped bytes; the rest of the source, 200000 - 70000 = 130000
    // bytes, is still there for the second call.
    EXPECT_EQ(transferStream(src, *NullStream::get(), 70000), 70000u);
    EXPECT_EQ(src.position(), 70000u);
    EXPECT_EQ(transferStream(src, *NullStream::get()), 130000u);
    Source shortSrc(5);
    EXPECT_THROW(transferStream(shortSrc, *NullStream::get(), 6), UnexpectedEofException);
}

TEST(TransferStream, ADestinationThatTakesLittleIsCalledAgain) {
    Source src(1000);
    Sink dst(7);
    EXPECT_EQ(transferStream(src, dst), 1000u);
    EXPECT_TRUE(counts(dst.data));
    // 1000 bytes at most 7 per write need at least ceil(1000 / 7) = 143 calls.
    EXPECT_GE(dst.calls, 143);
}

TEST(TransferStream, SharedPointersBetweenMemoryStreams) {
    auto src = std::make_shared<MemoryStream>();
    std::string text(300000, 'q');
    src->write(text.data(), text.size());
    src->seek(0);
    auto dst = std::make_shared<MemoryStream>();
    EXPECT_EQ(transferStream(src, dst), 300000u);
    EXPECT_EQ(dst->buffer().toString(), text);
}

namespace {

// A source whose reads, from the second on, wait (yielding, not blocking the thread) until the write of
// the chunk before has begun: that happens only when the read and the write run in two fibers at once.
struct Rendezvous {
    std::atomic<int> writesBegun{0};
};

class WaitingSource : public Source {
public:
    WaitingSource(size_t size, Rendezvous& r) : Source(size), r_(r) {}
    size_t read(void* buffer, size_t len) override {
        if (reads_++ > 0) {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Read number k (k is reads_ after the increment) waits until k - 1 writes have begun,
            // for example the second read waits for the first write. Without a second fiber
            // running the write, this loop only ends at the time limit.
            while (r_.writesBegun < reads_ - 1) {
                if (std::chrono::steady_clock::now() > limit) {
                    overlapped = false;
                    break;
                }
                // Yielding hands the thread to other fibers, so a write running on the same thread
                // can still begin.
                Scheduler::yield();
            }
        }
        return Source::read(buffer, len);
    }
    bool overlapped = true;

private:
    Rendezvous& r_;
    int reads_ = 0;
};

class SignallingSink : public Sink {
public:
    explicit SignallingSink(Rendezvous& r) : r_(r) {}
    size_t write(const Buffer& buffer, size_t len) override {
        // Counted before the bytes are taken, so a waiting read is released as soon as the write
        // starts.
        ++r_.writesBegun;
        return Sink::write(buffer, len);
    }

private:
    Rendezvous& r_;
};

template <class Work>
void onScheduler(Work work) {
    QuarnelTest::TestScheduler scheduler(2);
    TestSupport::runOnFiber(scheduler, work);
}

class FailingSource : public Source {
public:
    using Source::Source;
    size_t read(void* buffer, size_t len) override {
        // The first read succeeds so that a write is under way when the second read throws.
        if (++reads_ == 2) throw std::runtime_error("read failed");
        return Source::read(buffer, len);
    }

private:
    int reads_ = 0;
};

class FailingSink : public Sink {
public:
    size_t write(const Buffer&, size_t) override { throw std::logic_error("write failed"); }
};

}  // namespace

TEST(TransferStream, ReadsAndWritesOverlapOnAScheduler) {
    Rendezvous r;
    WaitingSource src(300000, r);
    SignallingSink dst(r);
    onScheduler([&] { EXPECT_EQ(transferStream(src, dst), 300000u); });
    EXPECT_TRUE(src.overlapped);
    EXPECT_TRUE(counts(dst.data));
}

TEST(TransferStream, BothStepsEndBeforeAFailurePassesAndTheReadsFailureComesFirst) {
    FailingSource src(300000);
    FailingSink dst;
    // Both sides fail here, and the test expects the read's runtime_error rather than the write's
    // logic_error.
    onScheduler([&] { EXPECT_THROW(transferStream(src, dst), std::runtime_error); });
    Source fine(300000);
    FailingSink broken;
    onScheduler([&] { EXPECT_THROW(transferStream(fine, broken), std::logic_error); });
}
