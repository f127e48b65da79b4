// Fibers: states, hand-over of control, exceptions across fibers, reuse after reset, fiber-local storage.
#include "quarnel/fiber.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/error.h"
#include "platform/fiber.h"
#include "platform/thread.h"
#include "quarnel/exception.h"

using Quarnel::Fiber;

namespace {

TEST(Fiber, CurrentMakesAThreadFiberOnceInExec) {
    std::thread([] {
        EXPECT_FALSE(IsThreadAFiber());
        SetLastError(ERROR_ACCESS_DENIED);
        Fiber::ptr main = Fiber::current();
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(IsThreadAFiber());
        EXPECT_EQ(Fiber::current(), main);
        EXPECT_EQ(main->state(), Fiber::EXEC);
    }).join();
}

TEST(Fiber, ResumeAndYieldPassControlBackAndForth) {
    std::vector<int> trace;
    auto fiber = std::make_shared<Fiber>([&] {
        trace.push_back(1);
        Fiber::yield();
        trace.push_back(3);
    });
    EXPECT_EQ(fiber->state(), Fiber::INIT);
    fiber->resume();
    EXPECT_EQ(fiber->state(), Fiber::HOLD);
    trace.push_back(2);
    fiber->resume();
    EXPECT_EQ(fiber->state(), Fiber::TERM);
    EXPECT_EQ(trace, (std::vector<int>{1, 2, 3}));
}

TEST(Fiber, ReturningReleasesTheFunctionThrowingKeepsItUntilReset) {
    auto bound = std::make_shared<int>(0);
    auto fiber = std::make_shared<Fiber>([bound] {});
    fiber->resume();
    EXPECT_EQ(fiber->state(), Fiber::TERM);
    EXPECT_EQ(bound.use_count(), 1);

    fiber->reset([bound] { throw std::runtime_error("boom"); });
    EXPECT_EQ(bound.use_count(), 2);
    try {
        fiber->resume();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    EXPECT_EQ(fiber->state(), Fiber::EXCEPT);
    EXPECT_EQ(bound.use_count(), 2);
    fiber->reset(nullptr);
    EXPECT_EQ(bound.use_count(), 1);
    EXPECT_EQ(fiber->state(), Fiber::INIT);
}

TEST(Fiber, FrameworkExceptionCarriesItsBacktraceAcross) {
    auto fiber = std::make_shared<Fiber>([] { QUARNEL_THROW(Quarnel::AccessDeniedException()); });
    try {
        fiber->resume();
        ADD_FAILURE() << "no exception";
    } catch (const Quarnel::AccessDeniedException& e) {
        const auto* backtrace = boost::get_error_info<Quarnel::errinfo_backtrace>(e);
        ASSERT_NE(backtrace, nullptr);
        EXPECT_FALSE(backtrace->empty());
    }
}

TEST(Fiber, InjectIntoInitFiberNeverRunsItsFunction) {
    bool ran = false;
    auto fiber = std::make_shared<Fiber>([&] { ran = true; });
    EXPECT_THROW(fiber->inject(std::make_exception_ptr(std::logic_error("injected"))), std::logic_error);
    EXPECT_FALSE(ran);
    EXPECT_EQ(fiber->state(), Fiber::EXCEPT);
}

TEST(Fiber, EmptyFunctionEndsWithBadFunctionCall) {
    auto fiber = std::make_shared<Fiber>([] {});
    fiber->resume();
    fiber->reset(nullptr);
    EXPECT_THROW(fiber->resume(), std::bad_function_call);
    EXPECT_EQ(fiber->state(), Fiber::EXCEPT);
}

// The stored exception stays until reset: a fiber that catches an injected exception and yields gets the
// same exception again when it is resumed.
TEST(Fiber, InjectedExceptionStaysUntilReset) {
    int caught = 0;
    auto fiber = std::make_shared<Fiber>([&] {
        for (;;) {
            try {
                Fiber::yield();
            } catch (const std::logic_error&) {
                ++caught;
            }
        }
    });
    fiber->resume();
    fiber->inject(std::make_exception_ptr(std::logic_error("stop")));
    EXPECT_EQ(caught, 1);
    fiber->resume();
    EXPECT_EQ(caught, 2);
    EXPECT_EQ(fiber->state(), Fiber::HOLD);
}

// An ended fiber reset and run again re-enters its native fiber: the same stack, so no new one is made.
TEST(Fiber, ResetReusesTheStack) {
    void* native = nullptr;
    auto fiber = std::make_shared<Fiber>([&] { native = GetCurrentFiber(); });
    fiber->resume();
    void* first = native;
    for (int i = 0; i < 3; ++i) {
        native = nullptr;
        fiber->reset([&] { native = GetCurrentFiber(); });
        fiber->resume();
        EXPECT_EQ(native, first);
        EXPECT_EQ(fiber->state(), Fiber::TERM);
    }
}

// yieldTo(true): when the target ends, control comes back to the caller, whose yieldTo returns the ended
// fiber; symmetric transfers in between leave each suspended fiber HOLD.
TEST(Fiber, YieldToHandsControlAroundAndBackOnTermination) {
    Fiber::ptr main = Fiber::current();
    Fiber::ptr a, b;
    std::vector<std::string> trace;
    b = std::make_shared<Fiber>([&] {
        trace.push_back("b");
        EXPECT_EQ(a->state(), Fiber::HOLD);
        a->yieldTo(false);
        trace.push_back("b again");
    });
    a = std::make_shared<Fiber>([&] {
        trace.push_back("a");
        Fiber::ptr back = b->yieldTo(false);
        EXPECT_EQ(back, b);
        trace.push_back("a again");
    });
    Fiber::ptr back = a->yieldTo(true);
    EXPECT_EQ(back, a);
    EXPECT_EQ(a->state(), Fiber::TERM);
    EXPECT_EQ(b->state(), Fiber::HOLD);
    EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "a again"}));
    EXPECT_EQ(Fiber::current(), main);
    EXPECT_EQ(main->state(), Fiber::EXEC);
}

TEST(Fiber, ExceptionOfAFiberEnteredByYieldToReachesTheCaller) {
    auto fiber = std::make_shared<Fiber>([] { throw std::out_of_range("range"); });
    EXPECT_THROW(fiber->yieldTo(true), std::out_of_range);
    EXPECT_EQ(fiber->state(), Fiber::EXCEPT);
}

// A fiber suspended on one thread continues on another.
TEST(Fiber, ResumesOnAnotherThread) {
    std::vector<DWORD> threads;
    auto fiber = std::make_shared<Fiber>([&] {
        threads.push_back(GetCurrentThreadId());
        Fiber::yield();
        threads.push_back(GetCurrentThreadId());
    });
    std::thread([&] { fiber->resume(); }).join();
    std::thread([&] { fiber->resume(); }).join();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_NE(threads[0], threads[1]);
    EXPECT_EQ(fiber->state(), Fiber::TERM);
}

TEST(Fiber, StackSizeIsRoundedAndTheStackUsable) {
    auto fiber = std::make_shared<Fiber>(
        [] {
            volatile char buffer[100 * 1024];
            buffer[0] = 1;
            buffer[sizeof(buffer) - 1] = buffer[0];
        },
        128 * 1024 + 1);
    fiber->resume();
    EXPECT_EQ(fiber->state(), Fiber::TERM);
}

TEST(FiberLocalStorage, ValuesArePerFiberAndReadsKeepTheLastError) {
    uint64_t index = Fiber::flsAlloc();
    Fiber::flsSet(index, 7);
    int64_t inside = -1;
    auto fiber = std::make_shared<Fiber>([&] {
        inside = Fiber::flsGet(index);
        Fiber::flsSet(index, 9);
    });
    fiber->resume();
    EXPECT_EQ(inside, 0);
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(Fiber::flsGet(index), 7);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Fiber::flsFree(index);
    EXPECT_THROW(Fiber::flsFree(index), Quarnel::NativeException);
}

// Where the system has no fiber-local storage the fiber emulates it: indices count up, a freed index below
// the top is never handed out again, and a fiber keeps what it set under a freed top index.
bool emulatedFiberLocalStorageBehaves() {
    Platform::disableFiberLocalStorage();
    const uint64_t first = Fiber::flsAlloc();
    const uint64_t second = Fiber::flsAlloc();
    const uint64_t third = Fiber::flsAlloc();
    bool ok = first == 0 && second == 1 && third == 2;
    Fiber::flsFree(1);
    ok = ok && Fiber::flsAlloc() == 3;
    Fiber::flsSet(3, 33);
    Fiber::flsFree(3);
    ok = ok && Fiber::flsAlloc() == 3 && Fiber::flsGet(3) == 33 && Fiber::flsGet(2) == 0;
    int64_t other = -1;
    auto fiber = std::make_shared<Fiber>([&] { other = Fiber::flsGet(3); });
    fiber->resume();
    return ok && other == 0;
}

TEST(FiberLocalStorageDeathTest, EmulationWhenTheSystemHasNone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(emulatedFiberLocalStorageBehaves() ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
