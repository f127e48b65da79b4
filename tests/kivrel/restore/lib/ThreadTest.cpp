// The application's thread object: one thread per start, the running flag, join.
#include "kivrel/restore/lib/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class Worker : public Ulvo::Thread {
public:
    explicit Worker(bool loop) : loop_(loop) {}
    using Thread::running;

    std::atomic<int> bodies{0};
    std::atomic<int> passes{0};
    std::atomic<bool> finished{false};

    void waitForPasses(int n) {
        while (passes < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

protected:
    DWORD run() override {
        ++bodies;
        finished = false;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++passes;
        } while (loop_ && running());
        // The pass that saw the flag cleared still ends before join() returns.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        finished = true;
        return 7;
    }

private:
    const bool loop_;
};

}  // namespace

TEST(Thread, TwoStartsMakeOneThread) {
    Worker worker(true);
    worker.start();
    worker.start();
    worker.waitForPasses(3);
    EXPECT_TRUE(worker.running());
    worker.stop();
    worker.join();
    EXPECT_EQ(worker.bodies, 1);
    EXPECT_TRUE(worker.finished);
}

TEST(Thread, StopBeforeStartLeavesItStartable) {
    Worker worker(true);
    worker.stop();
    EXPECT_FALSE(worker.running());
    worker.join();  // no thread yet: returns at once
    worker.start();
    worker.waitForPasses(1);
    worker.stop();
    worker.join();
    EXPECT_EQ(worker.bodies, 1);
}

TEST(Thread, ABodyThatEndsByItselfClearsTheFlagAndCanRunAgain) {
    Worker worker(false);
    worker.start();
    worker.join();
    EXPECT_FALSE(worker.running());
    EXPECT_TRUE(worker.finished);
    worker.start();
    worker.join();
    EXPECT_EQ(worker.bodies, 2);
    EXPECT_FALSE(worker.running());
}

TEST(Thread, JoinWaitsForTheBodyToReturn) {
    for (int round = 0; round < 5; ++round) {
        Worker worker(true);
        worker.start();
        worker.waitForPasses(1);
        worker.stop();
        EXPECT_FALSE(worker.running());
        worker.join();
        EXPECT_TRUE(worker.finished);
    }
}
