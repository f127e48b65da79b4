// The I/O manager: fibers waiting on pipes, sockets, kernel objects and timers without blocking a thread,
// cancellation, and shutdown that waits for what is outstanding and never hangs.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/completion_port.h"
#include "platform/descriptor.h"
#include "platform/event.h"
#include "platform/file_io.h"
#include "platform/pipe.h"
#include "platform/thread.h"
#include "quarnel/iomanager.h"
#include "quarnel/log.h"
#include "quarnel/runtime_linking.h"
#include "support/connected_ends.h"

extern char** environ;

namespace {

using namespace Quarnel;
using Clock = std::chrono::steady_clock;

// One overlapped operation by the calling protocol that streams and sockets follow. Returns the bytes
// moved; error gets the operation's Win32 status.
template <class Issue>
DWORD overlapped(IOManager& io, Issue issue, DWORD& error) {
    AsyncEvent event;
    io.registerEvent(&event);
    if (!issue(&event.overlapped) && GetLastError() != ERROR_IO_PENDING) {
        error = GetLastError();
        io.unregisterEvent(&event);
        return 0;
    }
    Scheduler::yieldToScheduler();
    error = ::RtlNtStatusToDosError(static_cast<NTSTATUS>(event.overlapped.Internal));
    return static_cast<DWORD>(event.overlapped.InternalHigh);
}

DWORD readAsync(IOManager& io, HANDLE handle, void* buffer, DWORD length, DWORD& error) {
    return overlapped(io, [&](LPOVERLAPPED record) { return ReadFile(handle, buffer, length, nullptr, record); }, error);
}

DWORD writeAsync(IOManager& io, HANDLE handle, const std::string& data, DWORD& error) {
    return overlapped(
        io, [&](LPOVERLAPPED record) { return WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), nullptr, record); },
        error);
}

// Something to wait for from outside the manager.
class Latch {
public:
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Suspends the calling fiber for a while on a timer of the manager.
void sleepOn(IOManager& io, unsigned long long us) {
    Scheduler* scheduler = Scheduler::current();
    Fiber::ptr fiber = Fiber::current();
    io.registerTimer(us, [scheduler, fiber] { scheduler->schedule(fiber); });
    Scheduler::yieldToScheduler();
}

using TestSupport::PipePair;

// Keeps the FATAL records that reach the root logger while it exists.
class FatalRecords : public LogSink {
public:
    FatalRecords() { Logger::root()->addSink(m_self = std::shared_ptr<FatalRecords>(this, [](FatalRecords*) {})); }
    ~FatalRecords() override { Logger::root()->removeSink(m_self); }

    void log(const std::string& logger, boost::posix_time::ptime, unsigned long long, unsigned int, void*,
             LogLevel level, const std::string& text, const char*, int) override {
        if (level != FATAL)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(logger + " " + text);
    }

    bool contains(const std::string& logger, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& record : m_records)
            if (record.compare(0, logger.size() + 1, logger + " ") == 0 && record.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    std::shared_ptr<LogSink> m_self;
    std::mutex m_mutex;
    std::vector<std::string> m_records;
};

TEST(IOManager, FiberReadsAPipeWithoutBlockingItsThread) {
    IOManager io(1);
    PipePair pipe;
    io.registerFile(pipe.read);
    std::string received;
    DWORD error = 1;
    std::atomic<bool> otherRan{false};
    Latch done;
    io.schedule([&] {
        char buffer[32];
        DWORD n = readAsync(io, pipe.read, buffer, sizeof buffer, error);
        received.assign(buffer, n);
        done.open();
    });
    // The only thread of the manager is free while the read waits.
    Latch ran;
    io.schedule([&] { otherRan = true; ran.open(); });
    ASSERT_TRUE(ran.wait());
    ASSERT_TRUE(WriteFile(pipe.write, "ping", 4, nullptr, nullptr));
    ASSERT_TRUE(done.wait());
    EXPECT_EQ("ping", received);
    EXPECT_EQ(ERROR_SUCCESS, error);
    EXPECT_TRUE(otherRan);
}

TEST(IOManager, ImmediateCompletionsAndSkippedPackets) {
    IOManager io(2);
    PipePair pipe;
    io.registerFile(pipe.read);
    ASSERT_TRUE(WriteFile(pipe.write, "abcdef", 6, nullptr, nullptr));
    std::string got;
    Latch done;
    io.schedule([&] {
        char buffer[3];
        DWORD error;
        // Completed at once: its packet still comes and resumes the fiber.
        DWORD n = readAsync(io, pipe.read, buffer, 3, error);
        got.append(buffer, n);
        // With the skip mode, an immediate success is final at once and the event is disarmed.
        ::SetFileCompletionNotificationModes(pipe.read, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS);
        AsyncEvent event;
        io.registerEvent(&event);
        if (ReadFile(pipe.read, buffer, 3, &n, &event.overlapped)) {
            io.unregisterEvent(&event);
            got.append(buffer, n);
        }
        done.open();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ("abcdef", got);
}

TEST(IOManager, CancelledReadResumesWithOperationAborted) {
    IOManager io(2);
    PipePair pipe;
    io.registerFile(pipe.read);
    AsyncEvent* pending = nullptr;
    std::atomic<bool> issued{false};
    DWORD error = 0;
    Latch done;
    io.schedule([&] {
        AsyncEvent event;
        pending = &event;
        char buffer[8];
        io.registerEvent(&event);
        ASSERT_FALSE(ReadFile(pipe.read, buffer, sizeof buffer, nullptr, &event.overlapped));
        issued = true;
        Scheduler::yieldToScheduler();
        error = ::RtlNtStatusToDosError(static_cast<NTSTATUS>(event.overlapped.Internal));
        // Cancelling what has completed is quiet.
        io.cancelEvent(pipe.read, &event);
        done.open();
    });
    while (!issued)
        std::this_thread::yield();
    io.schedule([&] { io.cancelEvent(pipe.read, pending); });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(ERROR_OPERATION_ABORTED, error);
}

// Where the system lacks CancelIoEx, only the issuing thread can cancel: the canceller moves there and back.
TEST(IOManager, CancelWithoutCancelIoExMovesToTheIssuingThread) {
    struct Restore {
        decltype(Quarnel::CancelIoEx) saved = Quarnel::CancelIoEx;
        ~Restore() { Quarnel::CancelIoEx = saved; }
    } restore;
    Quarnel::CancelIoEx = &Quarnel::Replacement::CancelIoEx;

    IOManager io(2), other(1);
    PipePair pipe;
    io.registerFile(pipe.read);
    AsyncEvent event;
    std::atomic<bool> issued{false};
    DWORD error = 0;
    Latch done;
    io.schedule([&] {
        char buffer[8];
        io.registerEvent(&event);
        ASSERT_FALSE(ReadFile(pipe.read, buffer, sizeof buffer, nullptr, &event.overlapped));
        issued = true;
        Scheduler::yieldToScheduler();
        error = ::RtlNtStatusToDosError(static_cast<NTSTATUS>(event.overlapped.Internal));
        done.open();
    });
    while (!issued)
        std::this_thread::yield();
    Scheduler* backOn = nullptr;
    Latch cancelled;
    other.schedule([&] {
        AsyncEvent idle;  // not armed: left alone
        io.cancelEvent(pipe.read, &idle);
        // CancelIo cancels only what the calling thread issued: the read ends only if this ran there.
        io.cancelEvent(pipe.read, &event);
        backOn = Scheduler::current();
        cancelled.open();
    });
    ASSERT_TRUE(cancelled.wait());
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(ERROR_OPERATION_ABORTED, error);
    EXPECT_EQ(&other, backOn);
}

TEST(IOManager, FailingPortWaitIsReportedAndStopsTheManager) {
    FatalRecords fatal;
    // Bound first, so that binding cannot overwrite the stand-in; swapped before the manager's threads
    // exist and restored after they are gone.
    ULONG removed;
    OVERLAPPED_ENTRY entry;
    Quarnel::GetQueuedCompletionStatusEx(nullptr, &entry, 1, &removed, 0, FALSE);
    struct Restore {
        decltype(Quarnel::GetQueuedCompletionStatusEx) saved = Quarnel::GetQueuedCompletionStatusEx;
        ~Restore() { Quarnel::GetQueuedCompletionStatusEx = saved; }
    } restore;
    Quarnel::GetQueuedCompletionStatusEx = [](HANDLE, LPOVERLAPPED_ENTRY, ULONG, PULONG, DWORD, BOOL) -> BOOL {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    };
    {
        IOManager io(2);
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (!fatal.contains("quarnel:scheduler", "GetQueuedCompletionStatusEx") && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(fatal.contains("quarnel:scheduler", "GetQueuedCompletionStatusEx"));
    }  // and the manager stops in order
}

TEST(IOManager, TimersFireOnTheManagersThreads) {
    IOManager io(3);
    std::atomic<int> ticks{0};
    Latch done;
    const auto start = Clock::now();
    Timer::ptr recurring = io.registerTimer(2000, [&] { ++ticks; }, true);
    io.registerTimer(30000, [&] { done.open(); });
    ASSERT_TRUE(done.wait());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_GE(ticks.load(), 3);
    EXPECT_TRUE(recurring->cancel());
}

TEST(IOManager, ShutdownWaitsForAnArmedEvent) {
    auto io = std::make_unique<IOManager>(2);
    AsyncEvent event;
    Latch armed;
    io->schedule([&] {
        io->registerEvent(&event);
        armed.open();
    });
    ASSERT_TRUE(armed.wait());
    std::atomic<bool> disarmed{false};
    IOManager* manager = io.get();
    std::thread disarm([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Work queued while the manager stops still runs.
        manager->schedule([&] {
            disarmed = true;
            manager->unregisterEvent(&event);
        });
    });
    io.reset();
    EXPECT_TRUE(disarmed);
    disarm.join();
}

// However the last armed event is disarmed (by a fiber of another manager, or a thread of none), a manager
// that is stopping sees it and ends: its threads must not go on waiting on the port for nothing.
TEST(IOManager, ShutdownEndsWhenTheLastEventIsDisarmedFromOutside) {
    for (bool fromAnotherManager : {false, true}) {
        SCOPED_TRACE(fromAnotherManager ? "another manager" : "a plain thread");
        auto io = std::make_unique<IOManager>(2);
        AsyncEvent event;
        Latch armed;
        io->schedule([&] {
            io->registerEvent(&event);
            armed.open();
        });
        ASSERT_TRUE(armed.wait());
        IOManager* manager = io.get();
        std::thread stopper([manager] { manager->stop(); });
        // Time for the stop to find the event armed and the threads to wait on the port again.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (fromAnotherManager) {
            IOManager other(1);
            Latch disarmed;
            other.schedule([&] {
                manager->unregisterEvent(&event);
                disarmed.open();
            });
            EXPECT_TRUE(disarmed.wait());
        } else {
            manager->unregisterEvent(&event);
        }
        stopper.join();
    }
}

// A completion of an event armed outside any scheduler (no scheduler can resume what armed it) is reported,
// never followed into a null scheduler, and the manager still stops once it has come.
TEST(IOManager, CompletionOfAnEventArmedOutsideASchedulerIsDropped) {
    auto io = std::make_unique<IOManager>(1);
    PipePair pipe;
    io->registerFile(pipe.read);
    AsyncEvent event;
    char buffer[8];
    io->registerEvent(&event);
    ASSERT_FALSE(ReadFile(pipe.read, buffer, sizeof buffer, nullptr, &event.overlapped));
    ASSERT_EQ(DWORD(ERROR_IO_PENDING), GetLastError());
    ASSERT_TRUE(WriteFile(pipe.write, "abc", 3, nullptr, nullptr));
    io.reset();
    EXPECT_EQ(3u, event.overlapped.InternalHigh);
}

TEST(IOManager, ShutdownOfAnIdleManagerIsPrompt) {
    for (size_t threads : {1, 3}) {
        auto start = Clock::now();
        { IOManager io(threads); }
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    }
}

TEST(IOManager, ManagerUsingTheCallersThread) {
    IOManager io(2, true);
    const DWORD caller = GetCurrentThreadId();
    std::atomic<int> left{20};
    std::atomic<bool> ranOnCaller{false};
    for (int i = 0; i < 20; ++i)
        io.schedule(
            [&] {
                if (GetCurrentThreadId() == caller)
                    ranOnCaller = true;
                sleepOn(io, 1000);  // resumes on any thread
                --left;
            },
            i % 2 ? caller : kAnyThread);
    // Stopping from the calling fiber runs what is left, on this thread too, before it returns.
    io.stop();
    EXPECT_EQ(0, left.load());
    EXPECT_TRUE(ranOnCaller);
}

struct EventHandle {
    HANDLE handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~EventHandle() { CloseHandle(handle); }
};

TEST(IOManagerHandleWaits, CallableOrFiberRunsWhenTheObjectIsSignalled) {
    IOManager io(2);
    EventHandle forCallable, forFiber;
    std::atomic<int> calls{0};
    Latch registered, done;
    io.schedule([&] {
        io.registerEvent(forCallable.handle, [&] { ++calls; });
        io.registerEvent(forFiber.handle, nullptr);
        registered.open();
        Scheduler::yieldToScheduler();  // until forFiber is signalled
        done.open();
    });
    ASSERT_TRUE(registered.wait());
    SetEvent(forCallable.handle);
    SetEvent(forFiber.handle);
    ASSERT_TRUE(done.wait());
    while (calls.load() == 0)
        std::this_thread::yield();
    // One-shot: signalling again runs nothing and nothing is left to unregister.
    SetEvent(forCallable.handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, calls.load());
    size_t removed = 9;
    Latch checked;
    io.schedule([&] {
        removed = io.unregisterEvent(forCallable.handle);
        checked.open();
    });
    ASSERT_TRUE(checked.wait());
    EXPECT_EQ(0u, removed);
}

TEST(IOManagerHandleWaits, ManyHandlesSpreadOverBlocksAllFire) {
    IOManager io(3);
    constexpr int kHandles = 150;  // three wait threads' worth
    std::vector<std::unique_ptr<EventHandle>> events;
    for (int i = 0; i < kHandles; ++i)
        events.push_back(std::make_unique<EventHandle>());
    std::atomic<int> fired{0};
    Latch registered;
    io.schedule([&] {
        for (auto& event : events)
            io.registerEvent(event->handle, [&] { ++fired; });
        registered.open();
    });
    ASSERT_TRUE(registered.wait());
    for (int i = kHandles - 1; i >= 0; --i)
        SetEvent(events[i]->handle);
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (fired.load() < kHandles && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(kHandles, fired.load());
}

int processThreads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 8, "Threads:") == 0)
            return std::stoi(line.substr(8));
    return -1;
}

bool threadsBecome(int expected) {
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (processThreads() != expected && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return processThreads() == expected;
}

// One wait thread per 63 handles, made when needed and gone when its last registration is.
TEST(IOManagerHandleWaits, WaitThreadsComeAndGoWithTheirBlocks) {
    IOManager io(1);
    std::vector<std::unique_ptr<EventHandle>> events;
    for (int i = 0; i < 65; ++i)
        events.push_back(std::make_unique<EventHandle>());
    std::atomic<int> fired{0};
    auto onManager = [&](std::function<void()> work) {
        Latch done;
        io.schedule([&] {
            work();
            done.open();
        });
        ASSERT_TRUE(done.wait());
    };
    const int base = processThreads();
    onManager([&] {
        for (int i = 0; i < 63; ++i)
            io.registerEvent(events[i]->handle, [&] { ++fired; });
    });
    EXPECT_TRUE(threadsBecome(base + 1));
    onManager([&] { io.registerEvent(events[63]->handle, [&] { ++fired; }); });
    EXPECT_TRUE(threadsBecome(base + 2));
    // A slot freed in the first block takes the next registration: no third thread.
    SetEvent(events[0]->handle);
    while (fired.load() < 1)
        std::this_thread::yield();
    onManager([&] { io.registerEvent(events[64]->handle, [&] { ++fired; }); });
    EXPECT_TRUE(threadsBecome(base + 2));
    size_t removed = 0;
    onManager([&] {
        for (int i = 1; i < 65; ++i)
            removed += io.unregisterEvent(events[i]->handle);
    });
    EXPECT_EQ(64u, removed);
    EXPECT_TRUE(threadsBecome(base));
}

TEST(IOManagerHandleWaits, UnregisteringRemovesEveryRegistrationOfTheHandle) {
    auto io = std::make_unique<IOManager>(2);
    EventHandle twice, other;
    std::atomic<int> calls{0};
    size_t removedTwice = 0, removedAgain = 9;
    Latch done;
    io->schedule([&] {
        io->registerEvent(twice.handle, [&] { ++calls; });
        io->registerEvent(twice.handle, [&] { ++calls; });
        io->registerEvent(other.handle, [&] { ++calls; });
        removedTwice = io->unregisterEvent(twice.handle);
        removedAgain = io->unregisterEvent(twice.handle);
        // The block's last handle: its thread leaves and the manager can stop.
        EXPECT_EQ(1u, io->unregisterEvent(other.handle));
        done.open();
    });
    ASSERT_TRUE(done.wait());
    SetEvent(twice.handle);
    SetEvent(other.handle);
    const auto start = Clock::now();
    io.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(2u, removedTwice);
    EXPECT_EQ(0u, removedAgain);
    EXPECT_EQ(0, calls.load());
}

TEST(IOManagerHandleWaits, RecurringRegistrationFiresUntilUnregistered) {
    IOManager io(2);
    EventHandle event;
    std::atomic<int> calls{0};
    Latch registered;
    io.schedule([&] {
        io.registerEvent(event.handle, [&] { ++calls; }, true);
        registered.open();
    });
    ASSERT_TRUE(registered.wait());
    for (int i = 1; i <= 3; ++i) {
        SetEvent(event.handle);
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (calls.load() < i && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(3, calls.load());
    size_t removed = 0;
    Latch done;
    io.schedule([&] {
        removed = io.unregisterEvent(event.handle);
        done.open();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(1u, removed);
}

TEST(IOManagerHandleWaits, FailedWaitStopsTheManagerInsteadOfEndingTheProcess) {
    FatalRecords fatal;
    auto io = std::make_unique<IOManager>(2);
    HANDLE doomed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EventHandle later;
    Latch registered;
    io->schedule([&] {
        io->registerEvent(doomed, [] {});
        registered.open();
    });
    ASSERT_TRUE(registered.wait());
    // Closing a registered handle makes the wait thread's next wait fail.
    CloseHandle(doomed);
    Latch again;
    io->schedule([&] {
        io->registerEvent(later.handle, [] {});
        again.open();
    });
    ASSERT_TRUE(again.wait());
    const auto start = Clock::now();
    io.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // Reported where it was caught, with the failing call and its backtrace.
    EXPECT_TRUE(fatal.contains("quarnel:iomanager:waitblock", "WaitForMultipleObjects"));
    EXPECT_TRUE(fatal.contains("quarnel:iomanager:waitblock", "backtrace"));
}

// A child process that writes to the descriptors it is given, with pauses: shell commands with the
// descriptors as 3, 4, ...
class Writer {
public:
    Writer(const std::string& script, const std::vector<int>& fds) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (size_t i = 0; i < fds.size(); ++i)
            posix_spawn_file_actions_adddup2(&actions, fds[i], static_cast<int>(3 + i));
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        EXPECT_EQ(0, posix_spawn(&m_pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ));
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Writer() {
        int status = 0;
        if (m_pid > 0)
            waitpid(m_pid, &status, 0);
    }

private:
    pid_t m_pid = -1;
};

TEST(IOManagerWithAnotherProcess, FibersOnThreeThreadsReadPipesAndSocketsWrittenWithDelays) {
    IOManager io(3);
    constexpr int kPipes = 3;
    // Our ends as handles; the child's ends as descriptors, closed here once it has them.
    std::vector<HANDLE> readEnds;
    std::vector<int> childFds;
    for (int i = 0; i < kPipes; ++i) {
        int fds[2];
        ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
        readEnds.push_back(Platform::handleFromDescriptor(fds[0]));
        childFds.push_back(fds[1]);
    }
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    HANDLE socket = Platform::handleFromDescriptor(pair[0]);
    childFds.push_back(pair[1]);

    // Each pipe gets five numbered lines 10 ms apart; the socket answers each line it reads.
    const std::string script =
        "for i in 1 2 3 4 5; do sleep 0.01; echo p3-$i >&3; echo p4-$i >&4; echo p5-$i >&5; done & "
        "while read -r line <&6; do sleep 0.005; echo \"re:$line\" >&6; done; wait";
    std::unique_ptr<Writer> child = std::make_unique<Writer>(script, childFds);
    for (int fd : childFds)
        ::close(fd);
    for (HANDLE handle : readEnds)
        io.registerFile(handle);
    io.registerFile(socket);

    std::mutex mutex;
    std::map<int, std::string> pipeData;
    std::string socketData;
    std::set<DWORD> threadsSeen;
    std::atomic<int> running{kPipes + 1};
    std::atomic<int> ticks{0};
    Latch finished;
    auto note = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        threadsSeen.insert(GetCurrentThreadId());
    };
    auto done = [&] {
        if (--running == 0)
            finished.open();
    };
    Timer::ptr ticker = io.registerTimer(3000, [&] { ++ticks; }, true);
    for (int i = 0; i < kPipes; ++i)
        io.schedule([&, i] {
            char buffer[64];
            DWORD error = ERROR_SUCCESS;
            while (true) {
                DWORD n = readAsync(io, readEnds[i], buffer, sizeof buffer, error);
                note();
                if (error != ERROR_SUCCESS)
                    break;
                std::lock_guard<std::mutex> lock(mutex);
                pipeData[i].append(buffer, n);
            }
            EXPECT_EQ(ERROR_BROKEN_PIPE, error);  // the writer ended
            done();
        });
    io.schedule([&] {
        std::string answers;
        for (int i = 1; i <= 5; ++i) {
            DWORD error;
            const std::string line = "s" + std::to_string(i) + "\n";
            EXPECT_EQ(line.size(), writeAsync(io, socket, line, error));
            const std::string expected = "re:s" + std::to_string(i) + "\n";
            while (answers.size() < expected.size() * i) {
                char buffer[64];
                DWORD n = readAsync(io, socket, buffer, sizeof buffer, error);
                ASSERT_EQ(ERROR_SUCCESS, error);
                ASSERT_GT(n, 0u);
                answers.append(buffer, n);
                note();
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        socketData = answers;
        ::shutdown(pair[0], SHUT_WR);  // the child's read loop ends
        done();
    });
    ASSERT_TRUE(finished.wait(std::chrono::seconds(60)));
    EXPECT_TRUE(ticker->cancel());
    child.reset();
    CloseHandle(socket);
    for (HANDLE handle : readEnds)
        CloseHandle(handle);

    for (int i = 0; i < kPipes; ++i) {
        std::string expected;
        for (int line = 1; line <= 5; ++line)
            expected += "p" + std::to_string(3 + i) + "-" + std::to_string(line) + "\n";
        EXPECT_EQ(expected, pipeData[i]);
    }
    EXPECT_EQ("re:s1\nre:s2\nre:s3\nre:s4\nre:s5\n", socketData);
    EXPECT_GE(ticks.load(), 5);
    EXPECT_GE(threadsSeen.size(), 2u);
}

}  // namespace
