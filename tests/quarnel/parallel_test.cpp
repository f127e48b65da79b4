// Parallel fan-out: every callable runs, the lowest-numbered failure is re-thrown, fibers can be reused.
#include "quarnel/parallel.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/event.h"
#include "platform/wait.h"
#include "test_scheduler.h"

using Quarnel::Fiber;
using Quarnel::runInParallel;
using Quarnel::Scheduler;
using QuarnelTest::TestScheduler;

namespace {

// Runs body on a fiber of a 3-thread scheduler and waits for it.
template <class Body>
void onScheduler(Body body) {
    // The manual-reset event lets the test thread block until body has finished on a scheduler
    // fiber. Only after that wait does the TestScheduler go out of scope.
    TestScheduler s(3);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s.schedule([&] {
        body();
        SetEvent(done);
    });
    WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
}

TEST(RunInParallel, WithoutSchedulerOrWithOneCallableRunsInOrderOnTheCaller) {
    Fiber::ptr caller = Fiber::current();
    std::vector<int> order;
    // With no scheduler, the callables run one after another on the caller, and the first
    // exception ends the run.
    EXPECT_THROW(runInParallel({[&] { order.push_back(1); }, [&] { throw std::logic_error("second"); },
                                [&] { order.push_back(3); }}),
                 std::logic_error);
    EXPECT_EQ(order, std::vector<int>{1});  // the third never ran
    onScheduler([&] {
        Fiber::ptr self = Fiber::current();
        Fiber::ptr ran;
        // On a scheduler, a single callable still runs on the calling fiber itself instead of on a
        // new one.
        runInParallel({[&] { ran = Fiber::current(); }});
        EXPECT_EQ(ran, self);
    });
    EXPECT_EQ(Fiber::current(), caller);
}

TEST(RunInParallel, AllRunAndTheLowestNumberedFailureIsRethrown) {
    onScheduler([] {
        std::atomic<int> ran{0};
        try {
            // The third callable yields before it throws, so its failure may come later in time
            // than the second's. The exception that is re-thrown is still the one at the lower
            // position, and all three callables still count as run.
            runInParallel({[&] { ++ran; },
                           [&] {
                               ++ran;
                               throw std::runtime_error("second");
                           },
                           [&] {
                               Scheduler::yield();
                               ++ran;
                               throw std::runtime_error("third");
                           }});
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "second");
        }
        EXPECT_EQ(ran.load(), 3);
    });
}

TEST(RunInParallel, RunsConcurrentlyAndReturnsAfterAll) {
    onScheduler([] {
        std::atomic<int> ran{0};
        // Fifty copies that each yield once interleave on the three threads. A count of 50 after
        // the call shows that runInParallel waited for every one of them.
        std::vector<std::function<void()>> callables(50, [&] {
            Scheduler::yield();
            ++ran;
        });
        runInParallel(callables);
        EXPECT_EQ(ran.load(), 50);
    });
}

// The second form returns only once none of its fibers is executing, so they can be reset at once.
TEST(RunInParallel, SuppliedFibersCanBeReusedRightAway) {
    onScheduler([] {
        std::vector<Fiber::ptr> fibers;
        for (int i = 0; i < 3; ++i)
            fibers.push_back(std::make_shared<Fiber>(nullptr));
        std::atomic<int> ran{0};
        std::vector<std::function<void()>> callables(3, [&] { ++ran; });
        for (int round = 0; round < 20; ++round)
            runInParallel(callables, fibers);
        EXPECT_EQ(ran.load(), 60);
        for (const auto& fiber : fibers)
            EXPECT_EQ(fiber->state(), Fiber::TERM);
    });
}

}  // namespace
