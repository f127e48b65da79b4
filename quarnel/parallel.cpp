#include "quarnel/parallel.h"

#include <atomic>
#include <exception>

#include "quarnel/exception.h"
#include "quarnel/scheduler.h"

namespace Quarnel {

namespace {

struct FanOut {
    std::atomic<size_t> completed{0};
    size_t count;
    std::vector<std::exception_ptr> exceptions;
    Scheduler* scheduler;
    Fiber::ptr caller;
};

// State lives on the caller's stack, which stays put until the last worker has counted itself.
void worker(const std::function<void()>& callable, FanOut& fanOut, size_t index) {
    try {
        callable();
    } catch (boost::exception& e) {
        removeCommonFrames(&e);
        fanOut.exceptions[index] = std::current_exception();
    } catch (...) {
        fanOut.exceptions[index] = std::current_exception();
    }
    // Taken before the count: once the last worker counts, the caller may return and free fanOut.
    Scheduler* scheduler = fanOut.scheduler;
    Fiber::ptr caller = fanOut.caller;
    if (++fanOut.completed == fanOut.count)
        scheduler->schedule(std::move(caller));
}

bool runInOrder(const std::vector<std::function<void()>>& callables) {
    if (Scheduler::current() && callables.size() > 1)
        return false;
    for (const auto& callable : callables)
        callable();  // an empty one throws std::bad_function_call
    return true;
}

void rethrowFirst(const FanOut& fanOut) {
    for (const std::exception_ptr& e : fanOut.exceptions)
        if (e)
            rethrowWithBacktrace(e);
}

}  // namespace

void runInParallel(const std::vector<std::function<void()>>& callables) {
    if (runInOrder(callables))
        return;
    FanOut fanOut;
    fanOut.count = callables.size();
    fanOut.exceptions.resize(callables.size());
    fanOut.scheduler = Scheduler::current();
    fanOut.caller = Fiber::current();
    std::vector<Fiber::ptr> fibers;
    fibers.reserve(callables.size());
    for (size_t i = 0; i < callables.size(); ++i) {
        fibers.push_back(std::make_shared<Fiber>([&callables, &fanOut, i] { worker(callables[i], fanOut, i); }));
        fanOut.scheduler->schedule(fibers.back());
    }
    Scheduler::yieldToScheduler();
    rethrowFirst(fanOut);
}

void runInParallel(const std::vector<std::function<void()>>& callables, const std::vector<Fiber::ptr>& fibers) {
    if (runInOrder(callables))
        return;
    QUARNEL_ASSERT(fibers.size() >= callables.size());
    FanOut fanOut;
    fanOut.count = callables.size();
    fanOut.exceptions.resize(callables.size());
    fanOut.scheduler = Scheduler::current();
    fanOut.caller = Fiber::current();
    for (size_t i = 0; i < callables.size(); ++i) {
        fibers[i]->reset([&callables, &fanOut, i] { worker(callables[i], fanOut, i); });
        fanOut.scheduler->schedule(fibers[i]);
    }
    Scheduler::yieldToScheduler();
    // The last worker scheduled this fiber before its own fiber finished; wait until each has switched out.
    for (size_t i = 0; i < callables.size(); ++i) {
        while (fibers[i]->state() == Fiber::EXEC) {
            fanOut.scheduler->schedule(Fiber::current());
            Scheduler::yieldToScheduler();
        }
    }
    rethrowFirst(fanOut);
}

}  // namespace Quarnel
