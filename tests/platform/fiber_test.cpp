// Fibers and fiber-local slots against their Windows behaviour.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/fiber.h"
#include "platform/fiber_switch.h"

// Present only when a sanitizer's runtime is linked in, whichever compiler built the program.
extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));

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

// A sanitizer that is not told of the switches reports false errors on every fiber stack: the switch
// announces them whenever the program runs under one.
TEST(Fiber, SwitchesAreAnnouncedToTheSanitizerInUse) {
#if ULVO_ASAN_FIBERS
    EXPECT_NE(&__asan_init, nullptr);
#else
    EXPECT_EQ(&__asan_init, nullptr);
#endif
#if ULVO_TSAN_FIBERS
    EXPECT_NE(&__tsan_init, nullptr);
#else
    EXPECT_EQ(&__tsan_init, nullptr);
#endif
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

char* stackMapping(LPVOID fiber) { return static_cast<Platform::Detail::NativeFiber*>(fiber)->mapping; }

struct Mapping {
    uintptr_t low = 0, high = 0;
    std::string perms;  // "rw-p", "---p", ...
};

// The regions of the address space, in order.
std::vector<Mapping> mappings() {
    std::vector<Mapping> found;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        Mapping mapping;
        char dash = 0;
        fields >> std::hex >> mapping.low >> dash >> mapping.high >> mapping.perms;
        found.push_back(std::move(mapping));
    }
    return found;
}

// The protection of each region that lies in [begin, end), in order.
std::vector<std::string> protections(const char* begin, const char* end) {
    std::vector<std::string> found;
    for (const Mapping& m : mappings())
        if (m.low >= reinterpret_cast<uintptr_t>(begin) && m.high <= reinterpret_cast<uintptr_t>(end))
            found.push_back(m.perms);
    return found;
}

// The number of fiber stacks of that size mapped: read-write regions right above a guard page.
size_t stacksOfSize(size_t size) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    size_t count = 0;
    uintptr_t guardEnd = 0;
    for (const Mapping& m : mappings()) {
        count += m.high - m.low == size && m.perms.starts_with("rw") && guardEnd == m.low;
        guardEnd = m.perms.starts_with("---") && m.high - m.low == page ? m.high : 0;
    }
    return count;
}

// Fills a good part of its stack with a pattern of its own and checks it after each switch away.
struct StackUser {
    LPVOID main = nullptr;
    unsigned seed = 0;
    int rounds = 0;
    bool intact = true;
};

void stackUserMain(LPVOID parameter) {
    StackUser* u = static_cast<StackUser*>(parameter);
    volatile unsigned char block[16 * 1024];
    for (size_t i = 0; i < sizeof block; ++i)
        block[i] = static_cast<unsigned char>(u->seed + i);
    for (;;) {
        for (size_t i = 0; i < sizeof block; ++i)
            u->intact = u->intact && block[i] == static_cast<unsigned char>(u->seed + i);
        ++u->rounds;
        SwitchToFiber(u->main);
    }
}

// A deleted fiber's stack serves the next fiber of that size, still with its guard page below it.
TEST(Fiber, ReusedStackRunsAndKeepsItsGuardPage) {
    ThreadFiber thread;
    const size_t stack = 72 * 1024;  // a size no other test uses
    StackUser first{thread.self, 1};
    LPVOID fiber = CreateFiberEx(0, stack, 0, stackUserMain, &first);
    ASSERT_NE(fiber, nullptr);
    SwitchToFiber(fiber);
    char* mapping = stackMapping(fiber);
    DeleteFiber(fiber);

    StackUser second{thread.self, 2};
    fiber = CreateFiberEx(0, stack, 0, stackUserMain, &second);
    ASSERT_NE(fiber, nullptr);
    ASSERT_EQ(stackMapping(fiber), mapping);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(protections(mapping, mapping + page + stack), (std::vector<std::string>{"---p", "rw-p"}));
    for (int i = 0; i < 3; ++i)
        SwitchToFiber(fiber);
    EXPECT_EQ(second.rounds, 3);
    EXPECT_TRUE(second.intact);
    DeleteFiber(fiber);
}

// Fibers made on some threads are deleted on others, as the I/O manager does; the stacks kept for reuse
// are bounded, the rest given back.
TEST(Fiber, CreatedAndDeletedOnManyThreads) {
    const size_t stack = 80 * 1024;  // a size no other test uses
    const int threads = 4, perThread = 150;
    std::mutex lock;
    std::vector<LPVOID> finished;
    std::vector<std::unique_ptr<StackUser>> users(threads * perThread);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ThreadFiber thread;
            for (int i = 0; i < perThread; ++i) {
                const int n = t * perThread + i;
                users[n] = std::make_unique<StackUser>(StackUser{thread.self, static_cast<unsigned>(n)});
                LPVOID fiber = CreateFiberEx(0, stack, 0, stackUserMain, users[n].get());
                ASSERT_NE(fiber, nullptr);
                SwitchToFiber(fiber);
                SwitchToFiber(fiber);
                LPVOID other = nullptr;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    finished.push_back(fiber);
                    // Deletes one another thread may have made, keeping a few alive at any time.
                    if (finished.size() > 8) {
                        other = finished.front();
                        finished.erase(finished.begin());
                    }
                }
                if (other)
                    DeleteFiber(other);
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    for (LPVOID fiber : finished)
        DeleteFiber(fiber);
    for (const auto& user : users) {
        EXPECT_EQ(user->rounds, 2);
        EXPECT_TRUE(user->intact);
    }

    // More stacks than are kept at once: all deleted, some stay mapped for the next fibers, a bounded number.
    std::vector<LPVOID> many;
    for (int i = 0; i < 400; ++i)
        many.push_back(CreateFiberEx(0, stack, 0, stackUserMain, nullptr));
    EXPECT_GE(stacksOfSize(stack), 400u);
    for (LPVOID fiber : many)
        DeleteFiber(fiber);
    const size_t kept = stacksOfSize(stack);
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 256u);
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
    // The same on a stack that served another fiber before.
    EXPECT_DEATH(
        {
            Deep d{ConvertThreadToFiber(nullptr)};
            LPVOID used = CreateFiberEx(0, 64 * 1024, 0, overflowMain, &d);
            char* mapping = stackMapping(used);
            DeleteFiber(used);
            LPVOID fiber = CreateFiberEx(0, 64 * 1024, 0, overflowMain, &d);
            if (stackMapping(fiber) != mapping)
                std::exit(0);  // not reused: the death test fails
            SwitchToFiber(fiber);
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
