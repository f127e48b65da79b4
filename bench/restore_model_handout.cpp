// Hand-out and completion of a million queued files through the restore model by three download
// channels, against a bare mutex-guarded queue that makes the same copies (the yardstick); and the memory
// the model holds per queued file.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/restore_handout.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/UserModel.h"

namespace {

using RestoreHandout::kFiles;
using RestoreHandout::queuedFile;
using RestoreHandout::queuedModel;
using RestoreHandout::runChannels;

// Queueing a million files and starting the model run untimed; only handOutAll is timed.
void modelHandout(benchmark::State& state) {
    auto user = std::make_shared<Ulvo::UserModel>();
    auto partner = std::make_shared<Ulvo::PartnerModel>(user, 1, L"bench");
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<Ulvo::RestoreModel> model = queuedModel(partner);
        state.ResumeTiming();
        RestoreHandout::handOutAll(*model);
        state.PauseTiming();
        // The check runs with timing paused: all kFiles processed and the model completed.
        if (model->getProcessedCount() != kFiles || model->getState() != Ulvo::COMPLETED)
            state.SkipWithError("not every file was completed");
        // Freeing the model's million entries is left out of the time.
        model.reset();
        state.ResumeTiming();
    }
    // kIsRate divides files by the measured time, so main reads files per second as
    // items_per_second.
    state.counters["items_per_second"] = benchmark::Counter(double(kFiles) * state.iterations(), benchmark::Counter::kIsRate);
}

// The least any hand-out does: take the file off a shared queue, keep a copy while it is in transfer,
// drop the copy when it is done, count it.
void bareQueueHandout(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Fresh lock, queue and transfer list for each repetition.
        std::mutex lock;
        std::deque<RestoreFile> queue;
        std::vector<RestoreFile> inProgress;
        // Filling the queue is untimed, as queuedModel is for the model.
        for (int i = 0; i < kFiles; ++i) queue.push_back(queuedFile(i));
        std::atomic<int> done{0};
        state.ResumeTiming();
        runChannels([&] {
            for (;;) {
                RestoreFile file;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    if (queue.empty()) return;
                    // The file is moved off the queue, then copied into inProgress, the copy kept
                    // while it is in transfer.
                    file = std::move(queue.front());
                    queue.pop_front();
                    inProgress.push_back(file);
                }
                // The lock is released between taking and completing, as a channel's transfer
                // would be, so other channels can take files in between.
                std::lock_guard<std::mutex> guard(lock);
                // Paths are distinct, so the match is the file just taken; each channel removes
                // its entry before taking another, so the search covers at most three entries.
                auto it = std::find_if(inProgress.begin(), inProgress.end(),
                                       [&](const RestoreFile& entry) { return entry.path == file.path; });
                inProgress.erase(it);
                // The count is checked against kFiles after the channels join.
                ++done;
            }
        });
        state.PauseTiming();
        if (done.load() != kFiles) state.SkipWithError("not every file was taken");
        state.ResumeTiming();
    }
    state.counters["items_per_second"] = benchmark::Counter(double(kFiles) * state.iterations(), benchmark::Counter::kIsRate);
}

// The second field of /proc/self/statm is the resident page count, multiplied here by the page
// size.
size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

std::vector<double> g_residentPerFile, g_heapPerFile;

// Resident memory and heap in use before and after a million files are queued in a model.
void modelMemory(benchmark::State& state) {
    auto user = std::make_shared<Ulvo::UserModel>();
    auto partner = std::make_shared<Ulvo::PartnerModel>(user, 1, L"bench");
    for (auto _ : state) {
        // Free heap memory is given back to the system before the baseline is read.
        malloc_trim(0);
        size_t resident = residentBytes();
        // uordblks is the heap bytes in allocated blocks.
        size_t heap = mallinfo2().uordblks;
        std::shared_ptr<Ulvo::RestoreModel> model = queuedModel(partner);
        // Growth divided by the file count: 200,000,000 more bytes give 200 per file.
        g_residentPerFile.push_back(double(residentBytes() - resident) / kFiles);
        g_heapPerFile.push_back(double(mallinfo2().uordblks - heap) / kFiles);
        // The counters show this repetition's values; main prints medians of all of them.
        state.counters["resident_bytes_per_file"] = g_residentPerFile.back();
        state.counters["heap_bytes_per_file"] = g_heapPerFile.back();
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

// Three repetitions, timed in CPU time, since only the counters matter.
BENCHMARK(modelMemory)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(modelHandout)->Iterations(1)->Repetitions(7)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bareQueueHandout)->Iterations(1)->Repetitions(7)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    std::vector<char*> arguments = BenchSupport::interleavedArguments(argc, argv);
    int count = int(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    BenchSupport::RateReporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.medianRate("modelHandout/");
    const double bare = reporter.medianRate("bareQueueHandout/");
    // The model's rate is printed on its own even when the bare queue did not run.
    if (ours > 0) {
        std::printf("files per second through the model (median of repetitions, 3 channels): %.0f, spread %.1f %%\n",
                    ours, reporter.rateSpread("modelHandout/") * 100);
    }
    if (ours > 0 && bare > 0) {
        std::printf("files per second, model / bare queue: %.2f (bare queue %.0f, spread %.1f %%)\n", ours / bare, bare,
                    reporter.rateSpread("bareQueueHandout/") * 100);
    }
    if (!g_residentPerFile.empty()) {
        std::printf("bytes held per queued file (median): resident %.0f, heap %.0f\n", median(g_residentPerFile),
                    median(g_heapPerFile));
    }
    benchmark::Shutdown();
    return 0;
}
