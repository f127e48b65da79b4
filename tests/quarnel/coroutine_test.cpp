// Coroutines over fibers: yielded results, the end of the body, exceptions, abort on destruction.
#include "quarnel/coroutine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using Quarnel::Coroutine;
using Quarnel::DummyVoid;
using Quarnel::Fiber;

namespace {

// After yielding 1, 2 and 3 the body returns: the fourth call finishes it and gives a
// default-constructed int, 0, with state TERM, and later calls keep giving 0. Between calls a
// suspended body is in HOLD.
TEST(Coroutine, YieldsResultsThenDefaultsAfterTheBodyReturns) {
    Coroutine<int> counter([](Coroutine<int>& self) {
        for (int i = 1; i <= 3; ++i)
            self.yield(i);
    });
    EXPECT_EQ(counter(), 1);
    EXPECT_EQ(counter(), 2);
    EXPECT_EQ(counter.state(), Fiber::HOLD);
    EXPECT_EQ(counter(), 3);
    EXPECT_EQ(counter(), 0);
    EXPECT_EQ(counter.state(), Fiber::TERM);
    EXPECT_EQ(counter(), 0);
}

TEST(Coroutine, ExceptionOfTheBodyReachesTheCaller) {
    Coroutine<std::string> failing([](Coroutine<std::string>& self) {
        self.yield("first");
        throw std::runtime_error("listing failed");
    });
    EXPECT_EQ(failing(), "first");
    // The exception thrown after the first yield comes out of the second call and leaves the
    // coroutine in EXCEPT.
    EXPECT_THROW(failing(), std::runtime_error);
    EXPECT_EQ(failing.state(), Fiber::EXCEPT);
}

TEST(Coroutine, DestroyingASuspendedBodyUnwindsIt) {
    bool unwound = false, abortSeen = false;
    {
        // Destroying the coroutine while its body waits in yield throws CoroutineAbortedException
        // at that yield, so locals such as flag are destroyed; the body rethrows so the abort can
        // finish.
        Coroutine<int> body([&](Coroutine<int>& self) {
            struct Flag {
                bool& set;
                ~Flag() { set = true; }
            } flag{unwound};
            try {
                self.yield(1);
            } catch (const Quarnel::CoroutineAbortedException&) {
                abortSeen = true;
                throw;
            }
        });
        EXPECT_EQ(body(), 1);
    }
    EXPECT_TRUE(unwound);
    EXPECT_TRUE(abortSeen);
}

TEST(Coroutine, ArgumentsGoInThroughEachCall) {
    // The first call's argument becomes the body's parameter and each later argument is what yield
    // returns: 5, then 5+2 = 7, then 7+10 = 17.
    Coroutine<int, int> sum([](Coroutine<int, int>& self, int first) {
        int total = first;
        for (;;)
            total += self.yield(total);
    });
    EXPECT_EQ(sum(5), 5);
    EXPECT_EQ(sum(2), 7);
    EXPECT_EQ(sum(10), 17);
}

TEST(Coroutine, ResetStartsANewBody) {
    Coroutine<int, DummyVoid> c([](Coroutine<int>& self) { self.yield(1); });
    EXPECT_EQ(c(), 1);
    // reset replaces the body, so the next call starts the new one: it yields 2, and the call
    // after that ends it and gives 0.
    c.reset([](Coroutine<int>& self) { self.yield(2); });
    EXPECT_EQ(c(), 2);
    EXPECT_EQ(c(), 0);
}

}  // namespace
