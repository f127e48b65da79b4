// Sleeping on an I/O manager's timers, and a stress run of many fibers with locks, sleeps and fan-out.
#include "quarnel/sleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "platform/event.h"
#include "platform/wait.h"
#include "quarnel/fibersync.h"
#include "quarnel/iomanager.h"
#include "quarnel/parallel.h"

using Quarnel::Fiber;
using Quarnel::IOManager;
using Quarnel::Scheduler;

namespace {

// Runs body on a fiber of the manager and waits for it.
template <class Body>
void runOn(IOManager& manager, Body body) {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    manager.schedule([&] {
        body();
        SetEvent(done);
    });
    WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
}

// The sleeping fiber does not hold its thread: on a one-thread manager other fibers run meanwhile. How
// many run in one sleep depends on the machine's load, so the sleeper sleeps again until they have.
TEST(Sleep, SuspendsTheFiberNotTheThread) {
    IOManager manager(1);
    std::atomic<int> ticks{0};
    std::atomic<bool> sleeping{true};
    runOn(manager, [&] {
        manager.schedule([&] {
            while (sleeping) {
                ++ticks;
                Quarnel::sleep(manager, 1000);
            }
        });
        for (int i = 0; i < 200 && ticks.load() <= 3; ++i) {
            auto start = std::chrono::steady_clock::now();
            Quarnel::sleep(manager, 50000);
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
        }
        sleeping = false;
    });
    EXPECT_GT(ticks.load(), 3);
}

TEST(Sleep, ZeroStillLetsQueuedWorkRunFirst) {
    IOManager manager(1);
    std::vector<int> order;
    runOn(manager, [&] {
        manager.schedule([&] { order.push_back(1); });
        Quarnel::sleep(manager, 0);
        order.push_back(2);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Thousands of fibers on several threads: mutex contention, sleeps that move fibers between threads, a
// condition, and fan-out from inside the fibers. Lost wake-ups hang (the CTest time limit catches it),
// broken ownership shows in the counts, and the sanitizer build checks every switch.
TEST(FiberStress, ThousandsOfFibersWithLocksSleepsAndFanOut) {
#if defined(__SANITIZE_THREAD__)
    const int fibers = 200;  // ThreadSanitizer keeps a large state per fiber
#else
    const int fibers = 2000;
#endif
    IOManager manager(4);
    Quarnel::FiberMutex mutex;
    Quarnel::FiberConditionVariable allStarted(mutex);
    long counter = 0;
    int started = 0;
    std::atomic<int> inside{0}, fannedOut{0}, finished{0};
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int f = 0; f < fibers; ++f) {
        manager.schedule([&, f] {
            std::minstd_rand random(f);
            {
                Quarnel::ScopedLockImpl<Quarnel::FiberMutex> lock(mutex);
                if (++started == fibers)
                    allStarted.broadcast();
                while (started < fibers)
                    allStarted.wait();
            }
            for (int round = 0; round < 5; ++round) {
                {
                    Quarnel::ScopedLockImpl<Quarnel::FiberMutex> lock(mutex);
                    EXPECT_EQ(++inside, 1);
                    ++counter;
                    if (random() % 4 == 0)
                        Scheduler::yield();
                    --inside;
                }
                Quarnel::sleep(manager, random() % 2000);
                Quarnel::runInParallel({[&] { ++fannedOut; },
                                        [&] {
                                            Quarnel::sleep(manager, random() % 500);
                                            ++fannedOut;
                                        },
                                        [&] {
                                            Quarnel::ScopedLockImpl<Quarnel::FiberMutex> lock(mutex);
                                            ++counter;
                                            ++fannedOut;
                                        }});
            }
            if (++finished == fibers)
                SetEvent(done);
        });
    }
    WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
    EXPECT_EQ(counter, long(fibers) * 5 * 2);
    EXPECT_EQ(fannedOut.load(), fibers * 5 * 3);
}

}  // namespace
