// The one-shot fiber wake-up.

#include <gtest/gtest.h>

#include <atomic>

#include "quarnel/future.h"
#include "quarnel/iomanager.h"
#include "support/run_on_fiber.h"

using namespace Quarnel;

TEST(Future, WaitReturnsAfterSignalFromAnotherFiberAndAtOnceWhenSignalledFirst) {
    IOManager io(2);
    for (int round = 0; round < 200; ++round) {
        TestSupport::runOnFiber(io, std::chrono::seconds(20), [&] {
            Future<Void> future;
            std::atomic<bool> signalled{false};
            io.schedule([&] {
                signalled = true;
                future.signal();
            });
            future.wait();
            EXPECT_TRUE(signalled.load());

            future.reset();
            future.signal();
            future.wait();  // does not block: the signal came first
        });
    }
}

TEST(Future, CallbackModeRunsTheCallbackAtEverySignal) {
    int calls = 0;
    Future<Void> future([&] { ++calls; });
    future.signal();
    future.signal();
    EXPECT_EQ(calls, 2);
    EXPECT_THROW(future.wait(), std::logic_error);
}
