// Deciphering 1 GiB of "x-ciphertext" from a file through the AES and Blowfish sector streams on a
// four-thread I/O manager, against `openssl enc -d` over the same file in the same run. Reports bytes per
// second of each and their ratios (stream over openssl; the goal is at least 1, since the stream
// deciphers on several threads and openssl on one).
//
// The ciphertext files live under $TMPDIR (or /tmp) while the program runs, made once from pseudo-random
// plaintext.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "corvath/crypto_stream.h"
#include "corvath/key_schedule.h"
#include "quarnel/iomanager.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/streams/file.h"
#include "quarnel/string.h"

extern char** environ;

namespace {

constexpr long long kSize = 1ll << 30;
constexpr size_t kPiece = 64 << 20;  // made and written in pieces of this size
constexpr size_t kReadSize = 65536;  // what the storage adapter's buffering asks for

// Made-up keys: 32 bytes for AES, and 16 for Blowfish, the key length openssl enc gives it.
const std::string kAesKey = "0123456789abcdef0123456789ABCDEF";
const std::string kBlowfishKey = "Blowfish key 128";

std::string folder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

void fillRandom(std::vector<unsigned char>& bytes, unsigned long long& state) {
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(&bytes[i], &state, 8);
    }
}

// Enciphers pieces of whole sectors on all cores; the last piece ends in a whole block of padding.
template <class Encipher>
std::string makeCiphertext(const std::string& name, size_t block, Encipher encipher) {
    std::string path = folder() + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    std::vector<unsigned char> piece(kPiece);
    unsigned long long state = 88172645463325252ull;
    for (long long done = 0; done < kSize; done += kPiece) {
        fillRandom(piece, state);
        if (done + static_cast<long long>(kPiece) == kSize)
            std::memset(&piece[kPiece - block], static_cast<int>(block), block);
        const size_t threads = std::max(1u, std::thread::hardware_concurrency());
        const size_t share = kPiece / threads / Corvath::kSectorSize * Corvath::kSectorSize;
        std::vector<std::thread> workers;
        for (size_t t = 0; t < threads; ++t) {
            size_t begin = t * share, end = t + 1 == threads ? kPiece : begin + share;
            workers.emplace_back([&, begin, end] {
                encipher(&piece[begin], end - begin, (done + begin) / Corvath::kSectorSize);
            });
        }
        for (std::thread& worker : workers)
            worker.join();
        if (::write(fd, piece.data(), kPiece) != static_cast<ssize_t>(kPiece))
            std::abort();
    }
    ::close(fd);
    return path;
}

const std::string& aesFile() {
    static const std::string path = [] {
        Corvath::AESSchedule schedule;
        if (!schedule.set(true, kAesKey))
            std::abort();
        return makeCiphertext("corvath-bench-aes", 16, [&](unsigned char* data, size_t length, uint64_t sector) {
            Corvath::aesSectors(true, data, data, length, schedule, sector);
        });
    }();
    return path;
}

const std::string& blowfishFile() {
    static const std::string path = [] {
        Corvath::BlowfishSchedule schedule;
        if (!schedule.set(kBlowfishKey))
            std::abort();
        return makeCiphertext("corvath-bench-bf", 8, [&](unsigned char* data, size_t length, uint64_t) {
            Corvath::blowfishBlocks(true, data, data, length, schedule);
        });
    }();
    return path;
}

// openssl enc -d over the whole file; without padding, since the AES file restarts CBC at every sector,
// which openssl does not: the work per byte is the same.
void opensslDecipher(benchmark::State& state, const std::string& path, std::vector<std::string> cipherArgs) {
    std::vector<std::string> args = {"openssl", "enc", "-d", "-nopad"};
    args.insert(args.end(), cipherArgs.begin(), cipherArgs.end());
    for (const char* arg : {"-in", path.c_str(), "-out", "/dev/null"})
        args.push_back(arg);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid;
        if (::posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ) != 0)
            std::abort();
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("openssl failed");
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

template <class Stream, class Schedule>
void streamDecipher(benchmark::State& state, const std::string& path, const Schedule& schedule, long long expected) {
    Quarnel::IOManager io(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::promise<long long> deciphered;
        io.schedule([&] {
            try {
                auto file = std::make_shared<Quarnel::FileStream>(path, Quarnel::FileStream::READ,
                                                                  Quarnel::FileStream::OPEN_EXISTING);
                Stream stream(schedule, file, false, 0);
                long long total = 0;
                Quarnel::Buffer buffer;
                while (size_t got = stream.read(buffer, kReadSize)) {
                    total += static_cast<long long>(got);
                    buffer.clear();
                }
                deciphered.set_value(stream.paddingFound ? total : -1);
            } catch (...) {
                deciphered.set_exception(std::current_exception());
            }
        });
        if (deciphered.get_future().get() != expected)
            state.SkipWithError("wrong plaintext size");
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void opensslAES(benchmark::State& state) {
    opensslDecipher(state, aesFile(),
                    {"-aes-256-cbc", "-K", Quarnel::hexstringFromData(kAesKey), "-iv", std::string(32, '0')});
}

void opensslBlowfish(benchmark::State& state) {
    opensslDecipher(state, blowfishFile(),
                    {"-bf-ecb", "-K", Quarnel::hexstringFromData(kBlowfishKey), "-provider", "legacy", "-provider",
                     "default"});
}

void streamAES(benchmark::State& state) {
    Corvath::AESSchedule schedule;
    if (!schedule.set(false, kAesKey))
        std::abort();
    streamDecipher<Corvath::AESStream>(state, aesFile(), schedule, kSize - 16);
}

void streamBlowfish(benchmark::State& state) {
    Corvath::BlowfishSchedule schedule;
    if (!schedule.set(kBlowfishKey))
        std::abort();
    streamDecipher<Corvath::BlowfishStream>(state, blowfishFile(), schedule, kSize - 8);
}

// The page cache and the other tenants of the machine vary from run to run: ratios are taken of medians.
#define SECTOR_BENCHMARK(function) \
    BENCHMARK(function)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)

SECTOR_BENCHMARK(opensslAES);
SECTOR_BENCHMARK(streamAES)->Arg(4)->Arg(1);
SECTOR_BENCHMARK(opensslBlowfish);
SECTOR_BENCHMARK(streamBlowfish)->Arg(4)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    Quarnel::loadOpenSSLProviders();
    benchmark::Initialize(&argc, argv);
    BenchSupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const std::string& stream, const std::string& openssl) {
        double streamRate = reporter.medianRate(stream + "/"), opensslRate = reporter.medianRate(openssl + "/");
        if (streamRate > 0 && opensslRate > 0)
            std::printf("%s / %s: %.2f\n", stream.c_str(), openssl.c_str(), streamRate / opensslRate);
    };
    ratio("streamAES/4", "opensslAES");
    ratio("streamAES/1", "opensslAES");
    ratio("streamBlowfish/4", "opensslBlowfish");
    ratio("streamBlowfish/1", "opensslBlowfish");
    benchmark::Shutdown();
    // 2 GiB of scratch: made again by the next run.
    ::unlink((folder() + "/corvath-bench-aes").c_str());
    ::unlink((folder() + "/corvath-bench-bf").c_str());
    return 0;
}
