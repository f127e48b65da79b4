// Fiber switching against the bare context switch beneath it, a cross-thread hop through two schedulers,
// and the memory of many live fibers.
#include <benchmark/benchmark.h>

#include <boost/context/detail/fcontext.hpp>
#include <cstdio>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "platform/event.h"
#include "platform/wait.h"
#include "quarnel/fiber.h"
#include "quarnel/iomanager.h"

namespace ctx = boost::context::detail;

namespace {

void bounce(ctx::transfer_t from) {
    for (;;)
        from = ctx::jump_fcontext(from.fctx, nullptr);
}

// The floor: one jump into a context and one back, on a stack of our own.
void BM_BareContextRoundTrip(benchmark::State& state) {
    std::vector<char> stack(256 * 1024);
    ctx::fcontext_t context = ctx::make_fcontext(stack.data() + stack.size(), stack.size(), &bounce);
    for (auto _ : state)
        context = ctx::jump_fcontext(context, nullptr).fctx;
}
BENCHMARK(BM_BareContextRoundTrip);

// A fiber resumed and yielding back: the same two jumps plus the state hand-over.
void BM_FiberResumeYield(benchmark::State& state) {
    auto fiber = std::make_shared<Quarnel::Fiber>([] {
        for (;;)
            Quarnel::Fiber::yield();
    });
    for (auto _ : state)
        fiber->resume();
}
BENCHMARK(BM_FiberResumeYield);

// One fiber moving back and forth between the threads of two schedulers: each hop schedules it on the other
// scheduler, wakes that thread and switches there.
void BM_CrossThreadHop(benchmark::State& state) {
    Quarnel::IOManager a(1), b(1);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    a.schedule([&] {
        for (auto _ : state) {
            b.switchTo();
            a.switchTo();
        }
        SetEvent(done);
    });
    WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["us_per_hop"] =
        benchmark::Counter(state.iterations() * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CrossThreadHop)->UseRealTime();

size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// 10,000 fibers, each started and suspended in its function (its stack touched as a real fiber's is).
void BM_TenThousandLiveFibers(benchmark::State& state) {
    const int count = 10000;
    double bytesPerFiber = 0;
    for (auto _ : state) {
        const size_t before = residentBytes();
        std::vector<Quarnel::Fiber::ptr> fibers;
        fibers.reserve(count);
        for (int i = 0; i < count; ++i) {
            fibers.push_back(std::make_shared<Quarnel::Fiber>([] { Quarnel::Fiber::yield(); }));
            fibers.back()->resume();
        }
        bytesPerFiber = double(residentBytes() - before) / count;
        for (auto& fiber : fibers)
            fiber->resume();
    }
    state.counters["bytes_per_fiber"] = bytesPerFiber;
    state.counters["MiB_for_10000"] = bytesPerFiber * count / (1024 * 1024);
}
BENCHMARK(BM_TenThousandLiveFibers)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
