// Fiber locks: arrival order, hand-over before the waiter runs, condition broadcast, semaphore units.
#include "quarnel/fibersync.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/event.h"
#include "platform/wait.h"
#include "test_scheduler.h"

using Quarnel::Fiber;
using Quarnel::FiberConditionVariable;
using Quarnel::FiberMutex;
using Quarnel::FiberSemaphore;
using Quarnel::Scheduler;
using Quarnel::ScopedLockImpl;
using QuarnelTest::TestScheduler;

namespace {

// Runs body as the calling fiber of a one-thread scheduler that uses the calling thread, so that every
// switch is deterministic, and stops the scheduler afterwards.
template <class Body>
void onCallerScheduler(Body body) {
    std::thread([&] {
        TestScheduler s(1, true);
        body(s);
        s.stop();
    }).join();
}

// The relock after unlock also shows that unlock hands the mutex over instead of freeing it.
TEST(FiberMutex, WaitersGetItInArrivalOrderAndARelockQueuesBehindThem) {
    onCallerScheduler([](TestScheduler& s) {
        FiberMutex mutex;
        std::vector<int> order;
        mutex.lock();
        for (int i = 1; i <= 3; ++i)
            s.schedule([&, i] {
                mutex.lock();
                order.push_back(i);
                mutex.unlock();
            });
        Scheduler::yield();  // all three are now waiting
        mutex.unlock();
        mutex.lock();  // behind the three
        order.push_back(0);
        mutex.unlock();
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));
    });
}

TEST(FiberMutex, ScopedLockReleasedEarlyDoesNotReleaseAgain) {
    onCallerScheduler([](TestScheduler& s) {
        FiberMutex mutex;
        bool otherRan = false;
        {
            ScopedLockImpl<FiberMutex> guard(mutex);
            EXPECT_TRUE(guard.locked());
            guard.unlock();
            EXPECT_FALSE(guard.locked());
            mutex.lock();  // owned again, not by the guard
        }
        s.schedule([&] {
            mutex.lock();
            otherRan = true;
            mutex.unlock();
        });
        Scheduler::yield();
        EXPECT_FALSE(otherRan);  // the guard's destructor did not release it
        mutex.unlock();
        Scheduler::yield();
        EXPECT_TRUE(otherRan);
    });
}

// broadcast while the mutex is free: the first waiter owns it and runs, the others follow one by one in
// their waiting order, each owning the mutex when it runs.
TEST(FiberConditionVariable, BroadcastHandsTheMutexToWaitersInOrder) {
    onCallerScheduler([](TestScheduler& s) {
        FiberMutex mutex;
        FiberConditionVariable condition(mutex);
        std::vector<int> order;
        int inside = 0;
        for (int i = 1; i <= 3; ++i)
            s.schedule([&, i] {
                mutex.lock();
                condition.wait();
                EXPECT_EQ(++inside, 1);
                order.push_back(i);
                Scheduler::yield();  // still owning the mutex
                --inside;
                mutex.unlock();
            });
        Scheduler::yield();
        condition.broadcast();  // the caller does not own the mutex
        condition.broadcast();  // no waiters: nothing changes
        while (order.size() < 3)
            Scheduler::yield();
        mutex.lock();
        EXPECT_EQ(inside, 0);
        mutex.unlock();
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    });
}

TEST(FiberSemaphore, NotifyWithoutWaitersAddsAUnitWaitTakesItWithoutYielding) {
    onCallerScheduler([](TestScheduler& s) {
        FiberSemaphore semaphore(0);
        semaphore.notify();
        Fiber::ptr before = Fiber::current();
        semaphore.wait();  // no switch: the unit is there
        EXPECT_EQ(Fiber::current(), before);
        std::vector<int> order;
        for (int i = 1; i <= 2; ++i)
            s.schedule([&, i] {
                semaphore.wait();
                order.push_back(i);
            });
        Scheduler::yield();
        EXPECT_TRUE(order.empty());
        semaphore.notify();
        semaphore.notify();
        Scheduler::yield();
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
    });
}

// Many fibers on several threads increment a counter under the mutex; a lost update or a double owner
// shows as a wrong total or two fibers inside at once.
TEST(FiberMutex, ContentionAcrossThreads) {
    TestScheduler s(4);
    FiberMutex mutex;
    std::atomic<int> inside{0}, finished{0};
    long counter = 0;
    const int fibers = 200, rounds = 50;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int f = 0; f < fibers; ++f)
        s.schedule([&] {
            for (int r = 0; r < rounds; ++r) {
                ScopedLockImpl<FiberMutex> guard(mutex);
                EXPECT_EQ(++inside, 1);
                ++counter;
                if (r % 7 == 0)
                    Scheduler::yield();
                --inside;
            }
            if (++finished == fibers)
                SetEvent(done);
        });
    WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
    EXPECT_EQ(counter, long(fibers) * rounds);
}

// A thread without a scheduler waits for a fiber's lock or unit by other means; before, it left a waiter
// with no scheduler behind, and the fiber's unlock then crashed handing the mutex to it.
TEST(FiberMutex, APlainThreadWaitsForAFibersLockAndUnit) {
    TestScheduler s(1);
    FiberMutex mutex;
    FiberSemaphore units(0);
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr), release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s.schedule([&] {
        mutex.lock();
        SetEvent(held);
        WaitForSingleObject(release, INFINITE);
        mutex.unlock();
        units.notify();
        SetEvent(done);
    });
    WaitForSingleObject(held, INFINITE);
    std::thread plain([&] {
        mutex.lock();
        mutex.unlock();
        units.wait();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(release);
    plain.join();
    WaitForSingleObject(done, INFINITE);
    // The mutex is free again for fibers.
    ResetEvent(held);
    s.schedule([&] {
        ScopedLockImpl<FiberMutex> guard(mutex);
        SetEvent(held);
    });
    WaitForSingleObject(held, INFINITE);
    for (HANDLE h : {held, release, done}) CloseHandle(h);
}

}  // namespace
