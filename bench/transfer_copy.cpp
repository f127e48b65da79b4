// Copying a 1 GiB file: transferStream between two file streams on a two-thread I/O manager, against cp
// of the same file in the same run; and, for comparison, the same copy with the chunks going through
// memory, read and written in two overlapping fibers. Reports bytes per second of each
// and their ratio (the goal for transferStream is at least 0.9 of cp).
//
// The source lives under $TMPDIR (or /tmp) and is made once with random bytes, so that neither side can
// skip holes; every iteration writes a fresh copy and removes it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "quarnel/config.h"
#include "quarnel/iomanager.h"
#include "quarnel/streams/buffered.h"
#include "quarnel/streams/file.h"
#include "quarnel/streams/transfer.h"

extern char** environ;

namespace {

constexpr long long kSize = 1ll << 30;

std::string folder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

const std::string& source() {
    static const std::string path = [] {
        std::string p = folder() + "/quarnel-bench-transfer-source";
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        std::vector<unsigned long long> block(1 << 17);  // 1 MiB
        unsigned long long x = 88172645463325252ull;
        for (long long done = 0; done < kSize; done += 1 << 20) {
            for (auto& word : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                word = x;
            }
            if (::write(fd, block.data(), 1 << 20) != 1 << 20) std::abort();
        }
        ::close(fd);
        return p;
    }();
    return path;
}

const std::string& destination() {
    static const std::string path = folder() + "/quarnel-bench-transfer-copy";
    return path;
}

void cp(benchmark::State& state) {
    const char* argv[] = {"cp", source().c_str(), destination().c_str(), nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (::posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            std::abort();
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("cp failed");
        state.PauseTiming();
        ::unlink(destination().c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

// chunk: "transferstream.chunksize" in KiB. Between two file streams the system copies the bytes; with
// throughMemory the source is wrapped in a buffered stream, so that the chunks go through the fibers' pump.
void copyWithTransferStream(benchmark::State& state, bool throughMemory) {
    auto chunk = Quarnel::Config::lookup<unsigned long long>("transferstream.chunksize", 65536);
    const unsigned long long old = chunk->val();
    chunk->val(static_cast<unsigned long long>(state.range(0)) << 10);
    source();
    Quarnel::IOManager io(2);
    for (auto _ : state) {
        std::promise<unsigned long long> copied;
        io.schedule([&] {
            try {
                Quarnel::Stream::ptr in = std::make_shared<Quarnel::FileStream>(
                    source(), Quarnel::FileStream::READ, Quarnel::FileStream::OPEN_EXISTING);
                if (throughMemory) in = std::make_shared<Quarnel::BufferedStream>(in);
                Quarnel::FileStream out(destination(), Quarnel::FileStream::WRITE,
                                        Quarnel::FileStream::CREATE_ALWAYS);
                unsigned long long n = Quarnel::transferStream(*in, out);
                out.close();
                copied.set_value(n);
            } catch (...) {
                copied.set_exception(std::current_exception());
            }
        });
        if (copied.get_future().get() != static_cast<unsigned long long>(kSize))
            state.SkipWithError("short copy");
        state.PauseTiming();
        ::unlink(destination().c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
    chunk->val(old);
}

void transferStream(benchmark::State& state) {
    copyWithTransferStream(state, false);
}
void transferStreamThroughMemory(benchmark::State& state) {
    copyWithTransferStream(state, true);
}

// The disk and the page cache vary from run to run: the ratio is taken of medians.
BENCHMARK(cp)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
// The chunk size does not matter between two files (the system copies in larger steps): the default only.
BENCHMARK(transferStream)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(transferStreamThroughMemory)
    ->Arg(64)
    ->Arg(1024)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> arguments = BenchSupport::interleavedArguments(argc, argv);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    BenchSupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double cpRate = reporter.medianRate("cp/");
    for (const auto& [name, rate] : reporter.rates) {
        const size_t median = name.find("_median");
        if (name.rfind("transferStream", 0) == 0 && median != std::string::npos && cpRate > 0)
            std::printf("bytes per second, %s / cp: %.2f (cv %.0f%% / %.0f%%)\n", name.c_str(), rate / cpRate,
                        100 * reporter.rateSpread(name.substr(0, median)), 100 * reporter.rateSpread("cp/"));
    }
    ::unlink(source().c_str());
    benchmark::Shutdown();
    return 0;
}
