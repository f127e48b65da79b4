// SHA-1 of data read through the hash stream against the EVP digest calls themselves on the same data,
// both in 64 KiB pieces. The goal for the stream is at least 0.9 of the bare calls' throughput.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>

#include "bench/bench_support.h"
#include "quarnel/streams/hash.h"
#include "quarnel/streams/memory.h"

namespace {

constexpr size_t kPiece = 65536;

const std::string& plain() {
    static const std::string data = BenchSupport::sampleData(64 << 20);
    return data;
}

void bareSha1(benchmark::State& state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
        for (size_t pos = 0; pos < plain().size(); pos += kPiece)
            EVP_DigestUpdate(ctx, plain().data() + pos, std::min(kPiece, plain().size() - pos));
        unsigned int size = 0;
        EVP_DigestFinal_ex(ctx, digest, &size);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain().size()));
}

void streamSha1(benchmark::State& state) {
    auto source = std::make_shared<Quarnel::MemoryStream>();
    source->write(plain().data(), plain().size());
    for (auto _ : state) {
        source->seek(0);
        Quarnel::SHA1Stream stream(source);
        Quarnel::Buffer buffer;
        while (size_t n = stream.read(buffer, kPiece)) buffer.consume(n);
        benchmark::DoNotOptimize(stream.hash());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain().size()));
}

}  // namespace

BENCHMARK(bareSha1)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(streamSha1)->Unit(benchmark::kMillisecond)->MinTime(2);
int main(int argc, char** argv) {
    // The data is made before anything is timed.
    benchmark::DoNotOptimize(plain().data());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
