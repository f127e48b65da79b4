// The restore-model hand-out of a million files with the progress view following it (headless: the
// progress dialog with the restore's panel on a main window, its UI thread serving the posted events and
// timers), against the same hand-out with nobody watching (the yardstick); and the UI thread's work per
// second of the restore: CPU time and the events its panel handled.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "bench/bench_support.h"
#include "bench/restore_handout.h"
#include "kivrel/restore/controllers/RestoreProgress.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "kivrel/restore/ui/RestoreProgressDialog.h"
#include "kivrel/restore/ui/RestoreProgressList.h"
#include "kivrel/restore/ui/RestoreProgressPanel.h"
#include "platform/thread.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace {

// Thread message in the WM_APP range, posted when every file has been handed out to end the UI
// loop.
constexpr UINT kHandoutDone = WM_APP + 1;

// CPU time of the calling thread only, so the UI share excludes the channels' work.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// One entry per watched repetition; main prints their medians.
std::vector<double> g_uiCpuShare, g_uiEventsPerSecond;

// Hands out every file on other threads while this thread, the UI thread, serves its messages.
void handOutServingMessages(Ulvo::RestoreModel& model) {
    DWORD ui = GetCurrentThreadId();
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists before the post
    // The hand-out runs on one extra thread, which starts the three channels and joins them, so
    // the calling thread is free to act as the UI thread.
    std::thread channels([&] {
        RestoreHandout::handOutAll(model);
        // Posted only after handOutAll returns, that is after every channel has finished.
        PostThreadMessageW(ui, kHandoutDone, 0, 0);
    });
    // The loop also ends when GetMessageW returns 0 for WM_QUIT or -1 on error.
    while (GetMessageW(&message, nullptr, 0, 0) > 0 && message.message != kHandoutDone)
        DispatchMessageW(&message);
    // Joined on every exit of the loop, since destroying a joinable std::thread calls
    // std::terminate.
    channels.join();
}

void handout(benchmark::State& state, bool withView) {
    auto user = std::make_shared<Ulvo::UserModel>();
    auto partner = std::make_shared<Ulvo::PartnerModel>(user, 1, L"bench");
    // One main window serves every repetition and is destroyed after the last one.
    HWND main = CreateWindowExW(0, L"Static", L"main", WS_OVERLAPPEDWINDOW, 0, 0, 600, 400, nullptr, nullptr,
                                nullptr, nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        auto environment = std::make_shared<Ulvo::EnvironmentModel>();
        std::shared_ptr<Ulvo::RestoreModel> model = RestoreHandout::queuedModel(partner);
        std::unique_ptr<Ulvo::RestoreProgress> view;
        // The view is made before the model is added to the environment; without the view the
        // environment never receives the model.
        if (withView) {
            view = std::make_unique<Ulvo::RestoreProgress>(environment, main);
            environment->addRestoreModel(model);
        }
        // Wall clock and CPU are read while timing is paused, so both measure just
        // handOutServingMessages.
        auto start = std::chrono::steady_clock::now();
        double cpu = threadSeconds();
        state.ResumeTiming();
        handOutServingMessages(*model);
        state.PauseTiming();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (withView) {
            // CPU seconds over wall seconds: 0.3 s of UI work during a 2 s hand-out gives 0.15,
            // printed as 15 %.
            g_uiCpuShare.push_back((threadSeconds() - cpu) / seconds);
            const auto& panels = view->dialog()->list()->panels();
            // Only the first panel's count is used; with no panel the rate is 0.
            g_uiEventsPerSecond.push_back(panels.empty() ? 0 : double(panels.front()->eventsHandled()) / seconds);
        }
        // Every one of the million files must be processed and the restore completed, or the
        // repetition is marked as failed.
        if (model->getProcessedCount() != RestoreHandout::kFiles || model->getState() != Ulvo::COMPLETED)
            state.SkipWithError("not every file was completed");
        // The dialog's handle is taken while the view still exists, and the window is destroyed
        // only after the view is gone.
        HWND dialog = view ? view->dialogWindow() : nullptr;
        view.reset();
        if (dialog) DestroyWindow(dialog);
        environment.reset();
        model.reset();
        state.ResumeTiming();
    }
    DestroyWindow(main);
    // kIsRate divides files by the measured time; main finds the rate by this counter name.
    state.counters["items_per_second"] =
        benchmark::Counter(double(RestoreHandout::kFiles) * state.iterations(), benchmark::Counter::kIsRate);
}

void handoutWithView(benchmark::State& state) { handout(state, true); }
void handoutWithoutView(benchmark::State& state) { handout(state, false); }

// For an even count the upper middle value is taken: {3, 1, 2, 4} sorts to {1, 2, 3, 4} and gives
// 3; empty gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

BENCHMARK(handoutWithView)->Iterations(1)->Repetitions(7)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(handoutWithoutView)->Iterations(1)->Repetitions(7)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The view's texts and pictures come from the Japanese module beside the program.
    ResourcesHelper::createInstance(L"ja");
    std::vector<char*> arguments = BenchSupport::interleavedArguments(argc, argv);
    int count = int(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    BenchSupport::RateReporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double watched = reporter.medianRate("handoutWithView/");
    const double alone = reporter.medianRate("handoutWithoutView/");
    if (watched > 0 && alone > 0) {
        std::printf("files per second, with the progress view / without: %.2f (goal at least 0.95; without %.0f, "
                    "spread %.1f %%; with %.0f, spread %.1f %%)\n",
                    watched / alone, alone, reporter.rateSpread("handoutWithoutView/") * 100, watched,
                    reporter.rateSpread("handoutWithView/") * 100);
    }
    // Filled only if the watched benchmark ran.
    if (!g_uiCpuShare.empty()) {
        std::printf("UI thread while following the restore (median): %.1f %% of one core, %.0f events handled per "
                    "second\n",
                    median(g_uiCpuShare) * 100, median(g_uiEventsPerSecond));
    }
    benchmark::Shutdown();
    // The resources are released after the benchmark library has shut down.
    ResourcesHelper::destroyInstance();
    return 0;
}
