// Decompressing zlib data through the zlib stream against inflate() itself on the same data, both in
// 64 KiB pieces. The goal for the stream is at least 0.9 of the bare call's throughput.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <memory>
#include <vector>

#include "bench/bench_support.h"
#include "quarnel/streams/memory.h"
#include "quarnel/streams/zlib.h"

namespace {

constexpr size_t kPiece = 65536;

const std::string& plain() {
    static const std::string data = BenchSupport::sampleData(32 << 20);
    return data;
}

const std::string& compressed() {
    static const std::string data = [] {
        uLongf size = compressBound(plain().size());
        std::string out(size, '\0');
        compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain().data()),
                  plain().size(), Z_DEFAULT_COMPRESSION);
        out.resize(size);
        return out;
    }();
    return data;
}

void bareInflate(benchmark::State& state) {
    std::vector<unsigned char> out(kPiece);
    for (auto _ : state) {
        z_stream z{};
        inflateInit(&z);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed().data()));
        z.avail_in = static_cast<uInt>(compressed().size());
        int rc;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = inflate(&z, Z_NO_FLUSH);
            benchmark::DoNotOptimize(out.data());
        } while (rc == Z_OK);
        if (rc != Z_STREAM_END || z.total_out != plain().size()) state.SkipWithError("inflate failed");
        inflateEnd(&z);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain().size()));
}

void streamInflate(benchmark::State& state) {
    auto source = std::make_shared<Quarnel::MemoryStream>();
    source->write(compressed().data(), compressed().size());
    for (auto _ : state) {
        source->seek(0);
        Quarnel::ZlibStream stream(source);
        if (BenchSupport::readAll(stream, kPiece) != plain().size()) state.SkipWithError("stream failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain().size()));
}

}  // namespace

BENCHMARK(bareInflate)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(streamInflate)->Unit(benchmark::kMillisecond)->MinTime(2);
int main(int argc, char** argv) {
    // The data is made before anything is timed.
    benchmark::DoNotOptimize(compressed().data());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
