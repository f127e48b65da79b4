// Rebuilding a 1 GiB file from a patch whose chunks are xz-compressed and AES-enciphered (ENCRYPT_AES_RIV)
// against the same work done by `openssl enc -d | xz -d` into a file, over the same compressed bytes
// enciphered as one stream. Both run in the same process run on the same disk; the goal for the rebase
// is at least 0.9 of the tools' throughput.

#include <benchmark/benchmark.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "corvath/nimbal/nimbal.pb.h"
#include "corvath/vbi/rebase.h"
#include "quarnel/streams/file.h"
#include "quarnel/string.h"

namespace {

constexpr size_t kChunk = 16 << 20;
constexpr size_t kChunks = 64;  // 1 GiB
const std::string kKey = "0123456789abcdef0123456789abcdef";

std::string folder() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/patch-bench-XXXXXX";
        if (!mkdtemp(templ.data()))
            std::abort();
        return templ;
    }();
    return path;
}

// Text-like data that xz compresses about as well as it does the files of a backup: decoding it is fast
// enough that the rebase's own costs show.
std::string sample(size_t size) {
    std::string out;
    out.reserve(size + 100);
    unsigned state = 1;
    char line[100];
    while (out.size() < size) {
        state = state * 1103515245u + 12345u;
        out.append(line, static_cast<size_t>(std::snprintf(line, sizeof(line), "%zu,entry-%u,%08x,%s\n", out.size(),
                                                           state % 1000, state, state & 64 ? "changed" : "same")));
    }
    out.resize(size);
    return out;
}

std::string xz(const std::string& plain) {
    std::string out(lzma_stream_buffer_bound(plain.size()), '\0');
    size_t size = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(plain.data()),
                            plain.size(), reinterpret_cast<uint8_t*>(out.data()), &size, out.size());
    out.resize(size);
    return out;
}

// AES-256-CBC with PKCS#7 padding, continuing the context's chain.
std::string encipher(EVP_CIPHER_CTX* ctx, const std::string& data, bool last) {
    // Update may release a block held from the previous call, and the final one adds a block of padding.
    std::string out(data.size() + 32, '\0');
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    if (last)
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

EVP_CIPHER_CTX* newContext(const std::string& iv) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    return ctx;
}

std::string varint(uint64_t n) {
    std::string out;
    do {
        unsigned char b = n & 0x7F;
        n >>= 7;
        out += static_cast<char>(n ? b | 0x80 : b);
    } while (n);
    return out;
}

// Writes the patch and the tools' input once: the same xz stream for every chunk of the file.
const std::string& pipelineIv() {
    static const std::string iv = [] {
        const std::string plain = sample(kChunk);
        const std::string compressed = xz(plain);

        nimbal::FilePatchTrailer trailer;
        trailer.set_file_size(uint64_t(kChunk) * kChunks);
        trailer.set_encryption(nimbal::ENCRYPT_AES_RIV);
        const std::string toc = trailer.SerializeAsString();
        std::string header(32, '\0');
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(toc.data()), static_cast<uInt>(toc.size())));
        for (int i = 0; i < 4; ++i)
            header[i] = static_cast<char>(crc >> (24 - 8 * i));
        header.replace(4, 10, "NIMBAL0001");
        const unsigned char magic[10] = {0x3C, 0x3E, 0x51, 0x16, 0x92, 0x59, 0xDC, 0xD9, 0x85, 0x44};
        header.replace(14, 10, reinterpret_cast<const char*>(magic), 10);
        for (int i = 0; i < 8; ++i)
            header[24 + i] = static_cast<char>(uint64_t(toc.size()) >> (8 * i));

        std::ofstream patch(folder() + "/patch", std::ios::binary);
        std::ofstream tools(folder() + "/input", std::ios::binary);
        patch << header << toc;
        std::string iv(16, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16);
        EVP_CIPHER_CTX* stream = newContext(iv);
        for (size_t i = 0; i < kChunks; ++i) {
            std::string chunkIv(16, '\0');
            RAND_bytes(reinterpret_cast<unsigned char*>(chunkIv.data()), 16);
            EVP_CIPHER_CTX* ctx = newContext(chunkIv);
            const std::string payload = chunkIv + encipher(ctx, compressed, true);
            EVP_CIPHER_CTX_free(ctx);
            nimbal::CompressedChunk chunk;
            chunk.set_compression(nimbal::COMPRESS_LZMA);
            chunk.set_size(static_cast<uint32_t>(payload.size()));
            nimbal::ChangedArea* area = chunk.add_area();
            area->set_disk_offset(uint64_t(kChunk) * i);
            area->set_disk_size(kChunk);
            const std::string message = chunk.SerializeAsString();
            patch << varint(message.size()) << message << payload;
            tools << encipher(stream, compressed, i + 1 == kChunks);
        }
        patch << '\0';
        EVP_CIPHER_CTX_free(stream);
        return iv;
    }();
    return iv;
}

void rebase(benchmark::State& state) {
    for (auto _ : state) {
        auto patch = std::make_shared<Quarnel::FileStream>(folder() + "/patch", Quarnel::FileStream::READ,
                                                           Quarnel::FileStream::OPEN_EXISTING);
        auto out = std::make_shared<Quarnel::FileStream>(folder() + "/rebased", Quarnel::FileStream::READWRITE,
                                                         Quarnel::FileStream::CREATE_ALWAYS);
        Corvath::VBI::rebase(nullptr, patch, out, kKey);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk * kChunks));
}

void opensslXz(benchmark::State& state) {
    const std::string command = "openssl enc -d -aes-256-cbc -K " + Quarnel::hexstringFromData(kKey) + " -iv " +
                                Quarnel::hexstringFromData(pipelineIv()) + " -in " + folder() +
                                "/input | xz -d > " + folder() + "/piped";
    for (auto _ : state)
        if (std::system(("bash -c 'set -o pipefail; " + command + "'").c_str()) != 0)
            state.SkipWithError("openssl | xz failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk * kChunks));
}

}  // namespace

// The page cache and the other tenants of the machine vary from run to run: the ratio is taken of medians.
#define PATCH_BENCHMARK(function) \
    BENCHMARK(function)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)

PATCH_BENCHMARK(opensslXz);
PATCH_BENCHMARK(rebase);

int main(int argc, char** argv) {
    // The patch and the tools' input are made before anything is timed.
    pipelineIv();
    benchmark::Initialize(&argc, argv);
    BenchSupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.medianRate("rebase/"), tools = reporter.medianRate("opensslXz/");
    if (ours > 0 && tools > 0)
        std::printf("rebase throughput / openssl|xz throughput (medians): %.2f\n", ours / tools);
    benchmark::Shutdown();
    std::system(("rm -rf " + folder()).c_str());
}
