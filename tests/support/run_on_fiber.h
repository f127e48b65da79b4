#pragma once
// Running a test's work on a fiber of a scheduler (or I/O manager) from the test's own thread.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <optional>

#include "quarnel/scheduler.h"

namespace TestSupport {

namespace Detail {

template <class Work>
void runOnFiber(Quarnel::Scheduler& scheduler, std::optional<std::chrono::seconds> limit, Work& work) {
    std::promise<void> done;
    scheduler.schedule([&] {
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Handing over outside the catch block: there the exception object may be the one in flight,
        // kept alive (with whatever it holds) until the block ends, after the test has moved on.
        if (failure) {
            done.set_exception(std::move(failure));
        } else {
            done.set_value();
        }
    });
    std::future<void> finished = done.get_future();
    if (limit) {
        ASSERT_EQ(finished.wait_for(*limit), std::future_status::ready);
    }
    finished.get();
}

}  // namespace Detail

// Runs the work on a fiber of the scheduler and waits for it; its exception passes to the caller.
template <class Work>
void runOnFiber(Quarnel::Scheduler& scheduler, Work work) {
    Detail::runOnFiber(scheduler, std::nullopt, work);
}

// The same, with a failed assertion instead of a hang when the work has not ended within the limit.
template <class Work>
void runOnFiber(Quarnel::Scheduler& scheduler, std::chrono::seconds limit, Work work) {
    Detail::runOnFiber(scheduler, limit, work);
}

}  // namespace TestSupport
