// Decoding xz data through the xz stream against lzma_code() itself on the same data, both in 64 KiB
// pieces. The goal for the stream is at least 0.9 of the bare call's throughput.

#include <benchmark/benchmark.h>
#include <lzma.h>

#include <memory>
#include <vector>

#include "bench/bench_support.h"
#include "quarnel/streams/lzma.h"
#include "quarnel/streams/memory.h"

namespace {

constexpr size_t kPiece = 65536;

const std::string& plain() {
    // 8 << 20 is 8,388,608 bytes of sample data.
    static const std::string data = BenchSupport::sampleData(8 << 20);
    return data;
}

const std::string& compressed() {
    static const std::string data = [] {
        // Sized to the worst-case bound for this input, then trimmed to the encoded length below.
        std::string out(lzma_stream_buffer_bound(plain().size()), '\0');
        size_t size = 0;
        lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(plain().data()),
                                plain().size(), reinterpret_cast<uint8_t*>(out.data()), &size, out.size());
        out.resize(size);
        return out;
    }();
    return data;
}

void bareDecode(benchmark::State& state) {
    // One 64 KiB output buffer, overwritten on each call; only the total count is checked.
    std::vector<uint8_t> out(kPiece);
    for (auto _ : state) {
        lzma_stream z = LZMA_STREAM_INIT;
        // No memory limit, and concatenated mode, so the decoder ends only once it is told to
        // finish.
        if (lzma_stream_decoder(&z, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) state.SkipWithError("no decoder");
        z.next_in = reinterpret_cast<const uint8_t*>(compressed().data());
        z.avail_in = compressed().size();
        lzma_ret rc;
        do {
            z.next_out = out.data();
            z.avail_out = out.size();
            // While input remains it runs; once all input is consumed, LZMA_FINISH lets the
            // concatenated decoder report the end instead of waiting for another stream.
            rc = lzma_code(&z, z.avail_in ? LZMA_RUN : LZMA_FINISH);
            benchmark::DoNotOptimize(out.data());
        } while (rc == LZMA_OK);
        // The loop stops on any result other than LZMA_OK; only the stream end with every plain
        // byte produced counts as success.
        if (rc != LZMA_STREAM_END || z.total_out != plain().size()) state.SkipWithError("lzma_code failed");
        lzma_end(&z);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain().size()));
}

void streamDecode(benchmark::State& state) {
    auto source = std::make_shared<Quarnel::MemoryStream>();
    source->write(compressed().data(), compressed().size());
    for (auto _ : state) {
        // The previous pass left the memory stream at its end, so each iteration rewinds it before
        // a new decoder reads it.
        source->seek(0);
        Quarnel::LZMAStream stream(source);
        // Reads the decoded data in 64 KiB pieces and compares the total with the plain size.
        if (BenchSupport::readAll(stream, kPiece) != plain().size()) state.SkipWithError("stream failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain().size()));
}

}  // namespace

BENCHMARK(bareDecode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(streamDecode)->Unit(benchmark::kMillisecond)->MinTime(2);
int main(int argc, char** argv) {
    // The data is made before anything is timed.
    benchmark::DoNotOptimize(compressed().data());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
