// A 1 GiB zip of 10,000 files restored through the archive restore model (listing, then extraction into
// part files moved into place) against bsdtar -xf of the same archive, in the same run. Prints the ratio
// of the median rates (the goal is at least 0.8 of bsdtar).

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "kivrel/restore/controllers/RestoreExpander.h"
#include "kivrel/restore/lib/Thread.h"
#include "kivrel/restore/models/ArchiveRestoreModel.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "quarnel/string.h"

namespace {

constexpr int kFiles = 10000;
constexpr uint64_t kSize = uint64_t(1) << 30;

std::string folder() {
    const char* base = std::getenv("TMPDIR");
    static const std::string path =
        std::string(base && *base ? base : "/tmp") + "/bench-archive-restore-" + std::to_string(::getpid());
    return path;
}
std::string archive() {
    return folder() + "/files.zip";
}
std::string out() {
    return folder() + "/out";
}

// Random contents, stored (the archives the program meets hold already compressed backups).
void makeArchive() {
    BenchSupport::run("mkdir -p " + folder());
    BenchSupport::run(
        "python3 -c \"import os, sys, zipfile\n"
        "size = " +
        std::to_string(kSize / kFiles) +
        "\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
        "    for i in range(" +
        std::to_string(kFiles) +
        "):\n"
        "        z.writestr('d%03d/file%05d.bin' % (i % 100, i), os.urandom(size))\n\" " +
        archive());
}

class Agent : public Ulvo::Thread {
public:
    Agent() { start(); }
    ~Agent() override {
        stop();
        join();
    }

protected:
    DWORD run() override {
        while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    }
};

template <class Restore>
void timed(benchmark::State& state, Restore restore) {
    for (auto _ : state) {
        BenchSupport::run("rm -rf " + out() + " && mkdir -p " + out() + " && sync");
        const auto start = std::chrono::steady_clock::now();
        restore();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void bsdtar(benchmark::State& state) {
    timed(state, [] { BenchSupport::run("bsdtar -xf " + archive() + " -C " + out()); });
}

void archiveModel(benchmark::State& state) {
    auto user = std::make_shared<Ulvo::UserModel>();
    auto partner = std::make_shared<Ulvo::PartnerModel>(user, 1, L"partner");
    Agent agent;
    timed(state, [&] {
        auto model = std::make_shared<Ulvo::ArchiveRestoreModel>(partner, 1, Quarnel::toUtf16(archive()),
                                                                 L"bench", L"", L"machine", L"{}");
        model->setDestination(Quarnel::toUtf16(out()));
        std::shared_ptr<Ulvo::RestoreExpander> expander = model->makeExpander();
        expander->start();
        expander->join();
        model->runLocalRestore(&agent);
        if (model->getProcessedCount() != kFiles)
            std::fprintf(stderr, "restored %d files\n", model->getProcessedCount());
    });
}

BENCHMARK(bsdtar)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(archiveModel)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> arguments = BenchSupport::interleavedArguments(argc, argv);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    makeArchive();
    BenchSupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double yardstick = reporter.medianRate("bsdtar/");
    const double measured = reporter.medianRate("archiveModel/");
    if (yardstick > 0)
        std::printf("bytes per second, archive model / bsdtar -xf: %.2f (cv %.0f%% / %.0f%%)\n",
                    measured / yardstick, 100 * reporter.rateSpread("archiveModel/"),
                    100 * reporter.rateSpread("bsdtar/"));
    BenchSupport::run("rm -rf " + folder());
    benchmark::Shutdown();
    return 0;
}
