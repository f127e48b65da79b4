// One-byte ping-pong over a socket pair: two fibers on an I/O manager doing overlapped reads and writes,
// against two threads doing blocking reads and writes. Reports round trips per second of each and their
// ratio (I/O manager over threads; the goal is at least 1).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/completion_port.h"
#include "platform/descriptor.h"
#include "platform/file_io.h"
#include "quarnel/iomanager.h"

namespace {

constexpr int kRoundTrips = 2000;  // per benchmark iteration

void socketPair(int fds[2]) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
}

void blockingThreads(benchmark::State& state) {
    int fds[2];
    socketPair(fds);
    std::thread echo([fd = fds[1]] {
        char byte;
        while (::read(fd, &byte, 1) == 1 && ::write(fd, &byte, 1) == 1) {
        }
    });
    char byte = 'x';
    for (auto _ : state) {
        for (int i = 0; i < kRoundTrips; ++i) {
            if (::write(fds[0], &byte, 1) != 1 || ::read(fds[0], &byte, 1) != 1)
                state.SkipWithError("socket failed");
        }
    }
    ::shutdown(fds[0], SHUT_WR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

// The calling protocol of one overlapped operation, as the socket layer follows it.
class Channel {
public:
    Channel(Quarnel::IOManager& io, HANDLE handle) : m_io(io), m_handle(handle) {
        io.registerFile(handle);
        SetFileCompletionNotificationModes(handle, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS);
    }

    bool read(char* byte) { return transfer(false, byte); }
    bool write(char* byte) { return transfer(true, byte); }

private:
    bool transfer(bool write, char* byte) {
        m_io.registerEvent(&m_event);
        DWORD bytes = 0;
        BOOL ok = write ? WriteFile(m_handle, byte, 1, &bytes, &m_event.overlapped)
                        : ReadFile(m_handle, byte, 1, &bytes, &m_event.overlapped);
        if (ok) {
            m_io.unregisterEvent(&m_event);
            return bytes == 1;
        }
        if (GetLastError() != ERROR_IO_PENDING) {
            m_io.unregisterEvent(&m_event);
            return false;
        }
        Quarnel::Scheduler::yieldToScheduler();
        return m_event.overlapped.Internal == STATUS_SUCCESS && m_event.overlapped.InternalHigh == 1;
    }

    Quarnel::IOManager& m_io;
    HANDLE m_handle;
    Quarnel::AsyncEvent m_event;
};

void ioManagerFibers(benchmark::State& state) {
    int fds[2];
    socketPair(fds);
    HANDLE ping = Platform::handleFromDescriptor(fds[0]);
    HANDLE pong = Platform::handleFromDescriptor(fds[1]);
    {
        Quarnel::IOManager io(static_cast<size_t>(state.range(0)));
        Channel pinger(io, ping), ponger(io, pong);
        std::mutex mutex;
        std::condition_variable changed;
        int finished = 0;
        auto done = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            ++finished;
            changed.notify_all();
        };
        for (auto _ : state) {
            finished = 0;
            io.schedule([&] {
                char byte = 'x';
                for (int i = 0; i < kRoundTrips; ++i) {
                    if (!pinger.write(&byte) || !pinger.read(&byte))
                        std::abort();
                }
                done();
            });
            io.schedule([&] {
                char byte;
                for (int i = 0; i < kRoundTrips; ++i) {
                    if (!ponger.read(&byte) || !ponger.write(&byte))
                        std::abort();
                }
                done();
            });
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return finished == 2; });
        }
    }
    CloseHandle(ping);
    CloseHandle(pong);
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

}  // namespace

// The machines are shared and thread wake-ups vary from run to run: the ratio is taken of medians.
BENCHMARK(blockingThreads)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(ioManagerFibers)->Arg(1)->Arg(3)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    std::vector<char*> arguments = BenchSupport::interleavedArguments(argc, argv);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    BenchSupport::RateReporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double threads = reporter.medianRate("blockingThreads/");
    for (const char* name : {"ioManagerFibers/1/", "ioManagerFibers/3/"}) {
        const double fibers = reporter.medianRate(name);
        if (threads > 0 && fibers > 0)
            std::printf(
                "round trips per second, %s over blockingThreads (medians): %.2f (cv %.0f%% / %.0f%%)\n",
                name, fibers / threads, 100 * reporter.rateSpread(name),
                100 * reporter.rateSpread("blockingThreads/"));
    }
    benchmark::Shutdown();
    return 0;
}
