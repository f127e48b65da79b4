#include "quarnel/streams/timeout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/file.h"
#include "platform/path.h"
#include "quarnel/exception.h"
#include "quarnel/iomanager.h"
#include "quarnel/streams/handle.h"
#include "support/peer_process.h"

using namespace Quarnel;

namespace {

// Timers on a clock the test moves by hand; due timers run inside advance().
class ManualTimers : public TimerManager {
public:
    void advance(unsigned long long us) {
        clock_ += us;
        for (auto& callable : processTimers()) callable();
    }
    bool armed() { return nextTimer() != ~0ull; }

protected:
    unsigned long long readClock() override { return clock_; }

private:
    unsigned long long clock_ = 1000000;
};

// A parent whose reads and writes run a hook "while in progress"; a cancel makes the operation in
// progress fail with OperationAbortedException, and only that one.
class Parent : public Stream {
public:
    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }
    using Stream::read;
    using Stream::write;
    size_t read(Buffer& buffer, size_t len) override {
        ++reads;
        if (duringRead) duringRead();
        if (readCancelled) {
            readCancelled = false;
            QUARNEL_THROW(OperationAbortedException());
        }
        buffer.copyIn("data", std::min<size_t>(len, 4));
        return std::min<size_t>(len, 4);
    }
    size_t write(const Buffer&, size_t len) override {
        ++writes;
        if (writeCancelled) {
            writeCancelled = false;
            QUARNEL_THROW(OperationAbortedException());
        }
        return len;
    }
    void cancelRead() override { readCancelled = true; }
    void cancelWrite() override { writeCancelled = true; }

    std::function<void()> duringRead;
    bool readCancelled = false, writeCancelled = false;
    int reads = 0, writes = 0;
};

size_t readFour(Stream& s) {
    char buffer[4];
    return s.read(buffer, sizeof buffer);
}

}  // namespace

TEST(TimeoutStream, WithoutTimeOutsItIsItsParent) {
    ManualTimers timers;
    auto parent = std::make_shared<Parent>();
    TimeoutStream s(parent, timers);
    EXPECT_EQ(readFour(s), 4u);
    EXPECT_EQ(s.write("abc", 3), 3u);
    EXPECT_FALSE(timers.armed());
    EXPECT_EQ(s.readTimeout(), ~0ull);
}

TEST(TimeoutStream, AnExpiredReadFailsAndStaysFailed) {
    ManualTimers timers;
    auto parent = std::make_shared<Parent>();
    TimeoutStream s(parent, timers);
    s.setReadTimeout(100000);
    EXPECT_FALSE(timers.armed());  // nothing runs yet: nothing armed
    parent->duringRead = [&] { timers.advance(150000); };
    EXPECT_THROW(readFour(s), TimedOutException);
    parent->duringRead = nullptr;
    EXPECT_THROW(readFour(s), TimedOutException);
    EXPECT_EQ(parent->reads, 1);       // the second failed without reaching the parent
    EXPECT_EQ(s.write("abc", 3), 3u);  // the other direction goes on
}

TEST(TimeoutStream, AReadInTimeLeavesNoTimer) {
    ManualTimers timers;
    auto parent = std::make_shared<Parent>();
    TimeoutStream s(parent, timers);
    s.setReadTimeout(100000);
    parent->duringRead = [&] {
        EXPECT_TRUE(timers.armed());
        timers.advance(50000);
    };
    EXPECT_EQ(readFour(s), 4u);
    EXPECT_FALSE(timers.armed());
    timers.advance(1000000);
    EXPECT_EQ(readFour(s), 4u);
}

TEST(TimeoutStream, SomebodyElsesCancelIsNoTimeOut) {
    ManualTimers timers;
    auto parent = std::make_shared<Parent>();
    TimeoutStream s(parent, timers);
    s.setReadTimeout(100000);
    parent->duringRead = [&] { parent->cancelRead(); };
    EXPECT_THROW(readFour(s), OperationAbortedException);
    try {
        readFour(s);
    } catch (const TimedOutException&) {
        ADD_FAILURE() << "a foreign cancel became a time-out";
    } catch (const OperationAbortedException&) {
    }
    parent->duringRead = nullptr;
    EXPECT_EQ(readFour(s), 4u);  // still usable
}

TEST(TimeoutStream, ChangingTheTimeOutDuringARead) {
    ManualTimers timers;
    auto parent = std::make_shared<Parent>();
    TimeoutStream s(parent, timers);
    s.setReadTimeout(100000);
    // A new time-out counts from the change: 80 ms in, 100 ms more; 160 ms in all is within it.
    parent->duringRead = [&] {
        timers.advance(80000);
        s.setReadTimeout(100000);
        timers.advance(80000);
    };
    EXPECT_EQ(readFour(s), 4u);
    // Switched off during a read, it stops the timer.
    parent->duringRead = [&] {
        s.setReadTimeout(~0ull);
        EXPECT_FALSE(timers.armed());
        timers.advance(10000000);
    };
    EXPECT_EQ(readFour(s), 4u);
    // And the restarted deadline does expire.
    s.setReadTimeout(100000);
    parent->duringRead = [&] {
        timers.advance(80000);
        s.setReadTimeout(100000);
        timers.advance(100001);
    };
    EXPECT_THROW(readFour(s), TimedOutException);
}

TEST(TimeoutStream, WriteTimeOut) {
    ManualTimers timers;
    // The write's timer expires before the parent looks at its cancel flag.
    struct Slow : Parent {
        ManualTimers* timers = nullptr;
        size_t write(const Buffer& b, size_t len) override {
            timers->advance(2000);
            return Parent::write(b, len);
        }
    };
    auto slow = std::make_shared<Slow>();
    slow->timers = &timers;
    TimeoutStream t(slow, timers);
    t.setWriteTimeout(1000);
    EXPECT_THROW(t.write("x", 1), TimedOutException);
    EXPECT_THROW(t.write("x", 1), TimedOutException);
    EXPECT_EQ(readFour(t), 4u);
}

TEST(TimeoutStream, IdleTimeOut) {
    ManualTimers timers;
    auto parent = std::make_shared<Parent>();
    TimeoutStream s(parent, timers);
    s.setIdleTimeout(100000);
    EXPECT_TRUE(timers.armed());
    timers.advance(60000);
    EXPECT_EQ(readFour(s), 4u);  // activity starts the idle deadline again
    timers.advance(60000);
    EXPECT_EQ(s.write("x", 1), 1u);
    timers.advance(100001);
    EXPECT_THROW(readFour(s), TimedOutException);
    EXPECT_THROW(s.write("x", 1), TimedOutException);

    // An operation in progress when the stream turns idle is cancelled.
    auto other = std::make_shared<Parent>();
    TimeoutStream u(other, timers);
    u.setIdleTimeout(100000);
    other->duringRead = [&] { timers.advance(100001); };
    EXPECT_THROW(readFour(u), TimedOutException);
}

// A real pipe whose writer, a separate process, writes a few bytes and then stalls: a fiber of an I/O
// manager waits for the rest without blocking a thread, and the read time-out ends the wait.
TEST(TimeoutStream, OverAPipeWhoseWriterStalls) {
    TestPeers::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    TestPeers::PeerProcess writer({"/bin/sh", "-c", "exec > '" + fifo + "'; printf hello; exec sleep 60"});
    std::wstring path;
    Platform::widePath(fifo, path);
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);

    IOManager io(1);
    std::promise<void> finished;
    std::string first;
    bool timedOut = false, failedAtOnce = false;
    std::chrono::steady_clock::duration waited{};
    io.schedule([&] {
        try {
            auto pipe = std::make_shared<HandleStream>();
            pipe->init(handle, &io, nullptr, true);
            TimeoutStream s(pipe, io);
            s.setReadTimeout(200000);
            char buffer[16];
            first.assign(buffer, s.read(buffer, sizeof buffer));
            auto start = std::chrono::steady_clock::now();
            try {
                s.read(buffer, sizeof buffer);
            } catch (const TimedOutException&) {
                timedOut = true;
            }
            waited = std::chrono::steady_clock::now() - start;
            try {
                s.read(buffer, sizeof buffer);
            } catch (const TimedOutException&) {
                failedAtOnce = true;
            }
            s.close();
            finished.set_value();
        } catch (...) {
            finished.set_exception(std::current_exception());
        }
    });
    auto done = finished.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    done.get();
    EXPECT_EQ(first, "hello");
    EXPECT_TRUE(timedOut);
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_TRUE(failedAtOnce);
}
