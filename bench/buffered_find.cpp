// The buffered stream's find over 100 MB: a multipart boundary and a line feed that come only at the end
// of 100 MB read through a BufferedStream (default buffer size) from a memory stream, against memmem and
// memchr over the same bytes held in one block. Reports bytes searched per second of each and their
// ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "quarnel/streams/buffered.h"
#include "quarnel/streams/memory.h"

namespace {

constexpr size_t kSize = 100 << 20;
const std::string kBoundary = "\r\n--boundary";

// Text with plenty of near misses (carriage returns and dashes); the first line feed is the boundary's.
const std::string& text() {
    static const std::string data = [] {
        std::string out;
        out.reserve(kSize);
        const std::string line = "Content-Type: application/octet-stream; name=data\r--boundar\r-x";
        while (out.size() + line.size() < kSize - kBoundary.size() - 1) out += line;
        out.append(kSize - kBoundary.size() - 1 - out.size(), 'x');
        out += kBoundary + "\n";
        return out;
    }();
    return data;
}

std::shared_ptr<Quarnel::MemoryStream> memory() {
    static std::shared_ptr<Quarnel::MemoryStream> stream = [] {
        auto s = std::make_shared<Quarnel::MemoryStream>();
        s->write(text().data(), text().size());
        return s;
    }();
    return stream;
}

void bufferedFindString(benchmark::State& state) {
    auto source = memory();
    for (auto _ : state) {
        source->seek(0);
        Quarnel::BufferedStream buffered(source, false);
        ptrdiff_t at = buffered.find(kBoundary, kSize);
        if (at != static_cast<ptrdiff_t>(kSize - kBoundary.size() - 1)) state.SkipWithError("wrong offset");
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void memmemString(benchmark::State& state) {
    for (auto _ : state) {
        const void* hit = ::memmem(text().data(), text().size(), kBoundary.data(), kBoundary.size());
        benchmark::DoNotOptimize(hit);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void bufferedFindByte(benchmark::State& state) {
    auto source = memory();
    for (auto _ : state) {
        source->seek(0);
        Quarnel::BufferedStream buffered(source, false);
        ptrdiff_t at = buffered.find('\n', kSize);
        if (at != static_cast<ptrdiff_t>(kSize - kBoundary.size())) state.SkipWithError("wrong offset");
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void memchrByte(benchmark::State& state) {
    for (auto _ : state) {
        const void* hit = std::memchr(text().data(), '\n', text().size());
        benchmark::DoNotOptimize(hit);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(bufferedFindString)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(memmemString)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(bufferedFindByte)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(memchrByte)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    BenchSupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::pair<const char*, const char*> pairs[] = {{"bufferedFindString", "memmemString"},
                                                         {"bufferedFindByte", "memchrByte"}};
    for (const auto& [ours, bare] : pairs) {
        double a = reporter.medianRate(std::string(ours) + "/");
        double b = reporter.medianRate(std::string(bare) + "/");
        if (a > 0 && b > 0) std::printf("bytes per second, %s / %s: %.2f\n", ours, bare, a / b);
    }
    benchmark::Shutdown();
    return 0;
}
