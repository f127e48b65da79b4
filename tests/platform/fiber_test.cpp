// Fibers and fiber-local slots against their Windows behaviour.
#include <gtest/gtest.h>

#include <thread>

#include "platform/error.h"
#include "platform/fiber.h"

namespace {

// Converts the calling thread for the test's duration.
struct ThreadFiber {
    LPVOID self = ConvertThreadToFiber(this);
    ~ThreadFiber() { ConvertFiberToThread(); }
};

struct PingPong {
    LPVOID main = nullptr;
    LPVOID fiber = nullptr;
    int steps = 0;
};

void pingPongMain(LPVOID parameter) {
    PingPong* p = static_cast<PingPong*>(parameter);
    for (;;) {
        EXPECT_EQ(GetCurrentFiber(), p->fiber);
        EXPECT_EQ(GetFiberData(), p);
        ++p->steps;
        SwitchToFiber(p->main);
    }
}

TEST(Fiber, ConversionAndItsErrors) {
    EXPECT_FALSE(IsThreadAFiber());
    EXPECT_EQ(GetCurrentFiber(), nullptr);
    SetLastError(0);
    EXPECT_FALSE(ConvertFiberToThread());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_THREAD);
    int data = 0;
    LPVOID self = ConvertThreadToFiber(&data);
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(IsThreadAFiber());
    EXPECT_EQ(GetCurrentFiber(), self);
    EXPECT_EQ(GetFiberData(), &data);
    EXPECT_EQ(ConvertThreadToFiber(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_FIBER);
    EXPECT_TRUE(ConvertFiberToThread());
    EXPECT_FALSE(IsThreadAFiber());
}

TEST(Fiber, SwitchesBackAndForthAndContinuesWhereItStopped) {
    ThreadFiber thread;
    PingPong p;
    p.main = thread.self;
    p.fiber = CreateFiberEx(0, 0, 0, pingPongMain, &p);
    ASSERT_NE(p.fiber, nullptr);
    EXPECT_EQ(p.steps, 0);  // nothing runs before the first switch
    for (int i = 1; i <= 3; ++i) {
        SwitchToFiber(p.fiber);
        EXPECT_EQ(p.steps, i);
        EXPECT_EQ(GetCurrentFiber(), thread.self);
    }
    DeleteFiber(p.fiber);
}

// A fiber suspended on one thread continues on another, as the scheduler moves them.
TEST(Fiber, MovesBetweenThreads) {
    PingPong p;
    std::thread first([&] {
        ThreadFiber thread;
        p.main = thread.self;
        p.fiber = CreateFiber(0, pingPongMain, &p);
        SwitchToFiber(p.fiber);
    });
    first.join();
    std::thread second([&] {
        ThreadFiber thread;
        p.main = thread.self;
        SwitchToFiber(p.fiber);
        DeleteFiber(p.fiber);
    });
    second.join();
    EXPECT_EQ(p.steps, 2);
}

struct Deep {
    LPVOID main;
    int depth = 0;
};

int recurse(volatile char* previous, int depth) {
    volatile char frame[512];
    frame[0] = previous ? previous[0] : 0;
    return depth == 0 ? frame[0] : recurse(frame, depth - 1) + frame[0];
}

void overflowMain(LPVOID parameter) {
    Deep* d = static_cast<Deep*>(parameter);
    d->depth = recurse(nullptr, 1 << 20);
    SwitchToFiber(d->main);
}

TEST(FiberDeathTest, StackOverflowHitsTheGuardPage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Deep d{ConvertThreadToFiber(nullptr)};
            SwitchToFiber(CreateFiberEx(0, 64 * 1024, 0, overflowMain, &d));
        },
        "");
}

TEST(Fls, ValuesBelongToTheRunningFiber) {
    DWORD index = FlsAlloc(nullptr);
    ASSERT_NE(index, FLS_OUT_OF_INDEXES);
    int threadValue = 0, fiberValue = 0;
    // A thread that is no fiber has slots of its own, which stay with it when it converts.
    EXPECT_TRUE(FlsSetValue(index, &threadValue));
    ThreadFiber thread;
    EXPECT_EQ(FlsGetValue(index), &threadValue);
    struct Context {
        LPVOID main;
        DWORD index;
        int* value;
        LPVOID seen;
    } c{thread.self, index, &fiberValue, &threadValue};
    LPVOID fiber = CreateFiber(0, [](LPVOID parameter) {
        Context* c = static_cast<Context*>(parameter);
        c->seen = FlsGetValue(c->index);
        FlsSetValue(c->index, c->value);
        SwitchToFiber(c->main);
        for (;;) {
            c->seen = FlsGetValue(c->index);
            SwitchToFiber(c->main);
        }
    }, &c);
    SwitchToFiber(fiber);
    EXPECT_EQ(c.seen, nullptr);
    EXPECT_EQ(FlsGetValue(index), &threadValue);
    SwitchToFiber(fiber);
    EXPECT_EQ(c.seen, &fiberValue);
    // Freed and handed out again, the slot reads 0 in every fiber.
    EXPECT_TRUE(FlsFree(index));
    ASSERT_EQ(FlsAlloc(nullptr), index);
    EXPECT_EQ(FlsGetValue(index), nullptr);
    SwitchToFiber(fiber);
    EXPECT_EQ(c.seen, nullptr);
    FlsFree(index);
    DeleteFiber(fiber);
}

TEST(Fls, ErrorsAndTheLastErrorOnReads) {
    DWORD index = FlsAlloc(nullptr);
    SetLastError(ERROR_ACCESS_DENIED);
    FlsGetValue(index);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    FlsFree(index);
    struct Case {
        BOOL result;
        DWORD error;
    } cases[] = {
        {FlsFree(index), ERROR_INVALID_PARAMETER},
        {FlsFree(FLS_MAXIMUM_AVAILABLE), ERROR_INVALID_PARAMETER},
        {FlsSetValue(FLS_MAXIMUM_AVAILABLE, nullptr), ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(c.result);
    SetLastError(0);
    EXPECT_FALSE(FlsFree(index));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(FlsAlloc([](LPVOID) {}), FLS_OUT_OF_INDEXES);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(FlsDeathTest, DisabledAllocFailsWithCallNotImplemented) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Platform::disableFiberLocalStorage();
            SetLastError(0);
            bool ok = FlsAlloc(nullptr) == FLS_OUT_OF_INDEXES && GetLastError() == ERROR_CALL_NOT_IMPLEMENTED;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
