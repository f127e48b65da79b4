// Deciphering AES-256-CBC through the cipher stream (IV in front of the ciphertext) against the EVP calls
// themselves on the same data, both in 64 KiB pieces. The goal for the stream is at least 0.9 of the bare
// calls' throughput.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "bench/bench_support.h"
#include "quarnel/streams/cipher.h"
#include "quarnel/streams/memory.h"

namespace {

constexpr size_t kPiece = 65536;
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kIv = "fedcba9876543210";

const std::string& plain() {
    static const std::string data = BenchSupport::sampleData(64 << 20);
    return data;
}

// The IV, then the ciphertext.
const std::string& sealed() {
    static const std::string data = [] {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                           reinterpret_cast<const unsigned char*>(kIv.data()));
        std::string out(kIv.size() + plain().size() + 16, '\0');
        unsigned char* p = reinterpret_cast<unsigned char*>(out.data()) + kIv.size();
        int n = 0, m = 0;
        EVP_EncryptUpdate(ctx, p, &n, reinterpret_cast<const unsigned char*>(plain().data()),
                          static_cast<int>(plain().size()));
        EVP_EncryptFinal_ex(ctx, p + n, &m);
        EVP_CIPHER_CTX_free(ctx);
        std::copy(kIv.begin(), kIv.end(), out.begin());
        out.resize(kIv.size() + n + m);
        return out;
    }();
    return data;
}

void bareDecrypt(benchmark::State& state) {
    std::vector<unsigned char> out(kPiece + 16);
    const unsigned char* in = reinterpret_cast<const unsigned char*>(sealed().data());
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()), in);
        size_t total = 0;
        int n = 0;
        for (size_t pos = kIv.size(); pos < sealed().size(); pos += kPiece) {
            int piece = static_cast<int>(std::min(kPiece, sealed().size() - pos));
            EVP_DecryptUpdate(ctx, out.data(), &n, in + pos, piece);
            benchmark::DoNotOptimize(out.data());
            total += n;
        }
        if (!EVP_DecryptFinal_ex(ctx, out.data(), &n)) state.SkipWithError("final failed");
        total += n;
        EVP_CIPHER_CTX_free(ctx);
        if (total != plain().size()) state.SkipWithError("decrypt failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain().size()));
}

// Reading into the caller's memory, as the bare calls write into theirs.
void streamDecrypt(benchmark::State& state) {
    auto source = std::make_shared<Quarnel::MemoryStream>();
    source->write(sealed().data(), sealed().size());
    std::vector<char> out(kPiece);
    for (auto _ : state) {
        source->seek(0);
        Quarnel::CryptoStream stream(source, EVP_aes_256_cbc(), kKey, "", Quarnel::CryptoStream::READ);
        size_t total = 0;
        while (size_t n = stream.read(out.data(), out.size())) {
            benchmark::DoNotOptimize(out.data());
            total += n;
        }
        if (total != plain().size()) state.SkipWithError("stream failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain().size()));
}

// Reading into buffers, as stream copying does.
void streamDecryptBuffers(benchmark::State& state) {
    auto source = std::make_shared<Quarnel::MemoryStream>();
    source->write(sealed().data(), sealed().size());
    for (auto _ : state) {
        source->seek(0);
        Quarnel::CryptoStream stream(source, EVP_aes_256_cbc(), kKey, "", Quarnel::CryptoStream::READ);
        if (BenchSupport::readAll(stream, kPiece) != plain().size()) state.SkipWithError("stream failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain().size()));
}

}  // namespace

BENCHMARK(bareDecrypt)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(streamDecrypt)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(streamDecryptBuffers)->Unit(benchmark::kMillisecond)->MinTime(2);
int main(int argc, char** argv) {
    // The data is made before anything is timed.
    benchmark::DoNotOptimize(sealed().data());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
