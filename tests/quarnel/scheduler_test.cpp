// The fiber scheduler: waking rules, thread binding, fiber reuse, stopping, switching between schedulers.
#include "quarnel/scheduler.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/event.h"
#include "platform/semaphore.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "quarnel/exception.h"
#include "quarnel/log.h"
#include "support/captured_log.h"
#include "test_scheduler.h"

using Quarnel::Fiber;
using Quarnel::Scheduler;
using QuarnelTest::TestScheduler;

namespace {

std::string addressText(const void* p) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

TEST(Scheduler, LogsStartAndStopWithItsAddress) {
    TestSupport::CapturedLog log("quarnel:scheduler", Quarnel::VERBOSE);
    std::string address;
    {
        TestScheduler s(2);
        address = addressText(&s);
    }
    auto records = log.records();
    auto has = [&](const std::string& text) {
        for (const auto& [level, record] : records)
            if (level == Quarnel::VERBOSE && record == text)
                return true;
        return false;
    };
    EXPECT_TRUE(has(address + " starting 2 threads"));
    EXPECT_TRUE(has(address + " stopped"));
}

TEST(Scheduler, CurrentIsNullOutsideAnyScheduler) {
    std::thread([] { EXPECT_EQ(Scheduler::current(), nullptr); }).join();
}

TEST(Scheduler, ReportsItsThreads) {
    TestScheduler workers(3);
    EXPECT_EQ(workers.workerThreadCount(), 3u);
    EXPECT_FALSE(workers.usesCallingThread());
    std::thread([] {
        TestScheduler caller(2, true);
        EXPECT_EQ(caller.workerThreadCount(), 1u);
        EXPECT_TRUE(caller.usesCallingThread());
    }).join();
}

// Only the first item put into an empty queue from outside wakes a thread; work scheduled from inside the
// scheduler never does.
TEST(Scheduler, TicklesOnlyForTheFirstItemFromOutside) {
    std::thread([] {
        TestScheduler s(1, true);  // no worker: nothing takes items until this thread yields into it
        int ran = 0;
        std::thread([&] {
            s.schedule([&] { ++ran; });
            s.schedule([&] { ++ran; });
        }).join();
        EXPECT_EQ(s.tickles.load(), 1);
        // This thread's current scheduler is s: scheduling from here never tickles.
        s.schedule([&] { ++ran; });
        EXPECT_EQ(s.tickles.load(), 1);
        s.stop();  // runs the queued work on this thread first
        EXPECT_EQ(ran, 3);
    }).join();
}

TEST(Scheduler, BoundItemsRunOnTheirThreadOnly) {
    TestScheduler s(3);
    std::mutex mutex;
    std::set<DWORD> workers;
    HANDLE done = CreateSemaphoreW(nullptr, 0, 1000, nullptr);
    for (int i = 0; i < 30; ++i)
        s.schedule([&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                workers.insert(GetCurrentThreadId());
            }
            ReleaseSemaphore(done, 1, nullptr);
        });
    for (int i = 0; i < 30; ++i)
        WaitForSingleObject(done, INFINITE);
    const DWORD target = *workers.begin();
    std::vector<DWORD> seen(20);
    for (int i = 0; i < 20; ++i)
        s.schedule(
            [&, i] {
                seen[i] = GetCurrentThreadId();
                ReleaseSemaphore(done, 1, nullptr);
            },
            target);
    for (int i = 0; i < 20; ++i)
        WaitForSingleObject(done, INFINITE);
    for (DWORD tid : seen)
        EXPECT_EQ(tid, target);
    CloseHandle(done);
}

// A callable that returns leaves its fiber for the next one on that thread; one that suspends keeps its
// fiber, and the next callable gets a new one.
TEST(Scheduler, CallableFibersAreReusedUnlessSuspended) {
    std::thread([] {
        TestScheduler s(1, true);
        std::vector<Fiber*> fibers;
        Fiber::ptr suspended;
        s.schedule([&] { fibers.push_back(Fiber::current().get()); });
        s.schedule([&] { fibers.push_back(Fiber::current().get()); });
        s.schedule([&] {
            fibers.push_back(Fiber::current().get());
            suspended = Fiber::current();
            Scheduler::yieldToScheduler();
        });
        s.schedule([&] { fibers.push_back(Fiber::current().get()); });
        Scheduler::yield();  // lets the queued work run on this thread
        ASSERT_EQ(fibers.size(), 4u);
        EXPECT_EQ(fibers[0], fibers[1]);
        EXPECT_EQ(fibers[1], fibers[2]);
        EXPECT_NE(fibers[2], fibers[3]);
        EXPECT_EQ(suspended->state(), Fiber::HOLD);
        s.schedule(suspended);
        s.stop();
        EXPECT_EQ(suspended->state(), Fiber::TERM);
    }).join();
}

TEST(Scheduler, EndedFiberIsDroppedWithoutRunning) {
    std::thread([] {
        TestScheduler s(1, true);
        auto fiber = std::make_shared<Fiber>([] {});
        fiber->resume();
        s.schedule(fiber);
        s.stop();
        EXPECT_EQ(fiber->state(), Fiber::TERM);
    }).join();
}

TEST(Scheduler, StopOfAnIdleCallerOnlySchedulerReturnsAtOnce) {
    std::thread([] {
        TestScheduler s(1, true);
        Fiber::ptr main = Fiber::current();
        s.stop();
        EXPECT_EQ(Fiber::current(), main);
        EXPECT_EQ(s.tickles.load(), 0);
    }).join();
}

// stop from the calling fiber with work queued: the work runs on the calling thread before stop returns.
TEST(Scheduler, StopFromTheCallerRunsRemainingWorkOnItsThread) {
    std::thread([] {
        TestScheduler s(1, true);
        const DWORD me = GetCurrentThreadId();
        std::vector<DWORD> ran;
        for (int i = 0; i < 3; ++i)
            s.schedule([&] { ran.push_back(GetCurrentThreadId()); });
        s.stop();
        EXPECT_EQ(ran, (std::vector<DWORD>(3, me)));
    }).join();
}

TEST(Scheduler, StopWaitsForQueuedWorkOnWorkers) {
    std::atomic<int> ran{0};
    {
        TestScheduler s(2);
        for (int i = 0; i < 100; ++i)
            s.schedule([&] {
                Scheduler::yield();
                ++ran;
            });
        s.stop();
        EXPECT_EQ(ran.load(), 100);
    }
}

TEST(Scheduler, SwitchToMovesTheFiberBetweenSchedulers) {
    TestScheduler a(1), b(1);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<Scheduler*> seen;
    std::vector<DWORD> threads;
    a.schedule([&] {
        auto note = [&] {
            seen.push_back(Scheduler::current());
            threads.push_back(GetCurrentThreadId());
        };
        note();
        a.switchTo();  // already there: returns at once
        note();
        {
            Quarnel::SchedulerSwitchGuard guard;
            b.switchTo();
            note();
        }
        note();
        SetEvent(done);
    });
    WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen, (std::vector<Scheduler*>{&a, &a, &b, &a}));
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_NE(threads[1], threads[2]);
    EXPECT_EQ(threads[3], threads[0]);
}

// An exception that escapes scheduled work does not end the process: the scheduler stops in order, after
// the work already queued.
TEST(Scheduler, EscapedExceptionStopsTheSchedulerInOrder) {
    TestSupport::CapturedLog log("quarnel:scheduler", Quarnel::INFO);
    TestScheduler s(2);
    std::atomic<int> after{0};
    // Queued in one step, so that the stop cannot come before the later items are in.
    std::vector<std::function<void()>> work(11, [&] { ++after; });
    work[0] = [] { throw std::runtime_error("callable failed"); };
    s.schedule(work.begin(), work.end());
    for (int i = 0; i < 500 && !s.stopping(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(s.stopping());
    s.stop();
    EXPECT_EQ(after.load(), 10);
    int fatal = 0;
    for (const auto& [level, text] : log.records()) {
        if (level != Quarnel::FATAL)
            continue;
        ++fatal;
        EXPECT_NE(text.find("exception escaped a scheduled callable"), std::string::npos) << text;
        EXPECT_NE(text.find("callable failed"), std::string::npos) << text;
    }
    EXPECT_EQ(fatal, 1);
}

TEST(Thread, JoinTwiceThrows) {
    DWORD tid = 0;
    Quarnel::Thread thread([&] { tid = GetCurrentThreadId(); });
    thread.join();
    EXPECT_EQ(tid, thread.tid());
    EXPECT_THROW(thread.join(), Quarnel::NativeException);
}

}  // namespace
