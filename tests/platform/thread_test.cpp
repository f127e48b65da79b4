// Threads and thread-local slots against their Windows behaviour.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "platform/event.h"
#include "platform/thread.h"
#include "platform/tls.h"
#include "platform/wait.h"

namespace {

// Shared between the test and the thread it starts: the thread blocks on release until the test
// sets it, and stores the id it sees for itself in idInside.
struct Probe {
    HANDLE release;
    DWORD idInside = 0;
};

// Records its own id before waiting, so the test can inspect a thread that is known to be still
// running; 42 becomes the thread's exit code.
unsigned probeMain(void* argument) {
    Probe* probe = static_cast<Probe*>(argument);
    probe->idInside = GetCurrentThreadId();
    WaitForSingleObject(probe->release, INFINITE);
    return 42;
}

TEST(Thread, ReportsItsIdRunsAndSignalsItsHandleWithTheExitCode) {
    // A manual-reset event created unsignalled, so the thread stays blocked until SetEvent below;
    // idInside starts at 0.
    Probe probe{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    unsigned id = 0;
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, probeMain, &probe, 0, &id));
    ASSERT_NE(thread, nullptr);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    // The thread cannot finish before release is set, so STILL_ACTIVE must hold whatever the
    // scheduling, and the 10 ms wait that follows must time out.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 10), WAIT_TIMEOUT);
    SetEvent(probe.release);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // The thread wrote idInside before blocking, so once the wait has completed it must equal the
    // id that _beginthreadex returned.
    EXPECT_EQ(probe.idInside, id);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    // Signalled for good: a second wait returns at once.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(thread));
    CloseHandle(probe.release);
}

// Whoever waits for a thread may then free what its thread_local objects' destructors still use.
TEST(Thread, HandleIsSignalledOnlyAfterTheThreadLocalObjectsAreDestroyed) {
    // Static so that the destructor of a type local to this test can reach it without a capture;
    // it is reset because a static keeps its value across repeated runs of the test.
    static std::atomic<bool> destroyed;
    destroyed = false;
    struct Local {
        ~Local() {
            // The delay makes an early signal visible: if the handle were signalled before this
            // destructor ended, the wait would most likely return while destroyed is still false.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            destroyed = true;
        }
    };
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            // Constructed on this first use and destroyed only at thread exit, after the routine
            // has returned 7.
            thread_local Local local;
            (void)local;
            return 7;
        },
        nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(destroyed);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(thread);
}

// The exit code is the pointed-to DWORD plus one: a value of 6 gives 7.
DWORD routine(LPVOID argument) { return *static_cast<DWORD*>(argument) + 1; }

TEST(Thread, CreateThreadAndUnsupportedFlags) {
    DWORD value = 6, id = 0, code = 0;
    // Asks for a 128 KiB stack; a nonzero size must be accepted just as the default of 0 is.
    HANDLE thread = CreateThread(nullptr, 128 * 1024, routine, &value, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    WaitForSingleObject(thread, INFINITE);
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 7u);
    CloseHandle(thread);
    // Cleared first so that ERROR_NOT_SUPPORTED can only come from the refused CreateThread.
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, routine, &value, 4 /* CREATE_SUSPENDED */, &id), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(Thread, IdsAreDistinctStableAndNeverReserved) {
    std::set<DWORD> ids;
    ids.insert(GetCurrentThreadId());
    // A second call on the same thread must return the same id.
    EXPECT_EQ(GetCurrentThreadId(), *ids.begin());
    std::vector<std::thread> threads;
    std::mutex mutex;
    // The mutex serialises the inserts because a std::set must not be changed from several threads
    // at once.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            std::lock_guard<std::mutex> lock(mutex);
            ids.insert(GetCurrentThreadId());
        });
    for (auto& t : threads)
        t.join();
    // The main thread's id plus eight worker ids gives 9 only if no two of them collided.
    EXPECT_EQ(ids.size(), 9u);
    // Neither 0 nor 0xFFFFFFFF may ever be handed out as a thread id.
    EXPECT_EQ(ids.count(0), 0u);
    EXPECT_EQ(ids.count(0xFFFFFFFF), 0u);
}

TEST(Tls, ValuesArePerThreadAndGetClearsTheLastError) {
    DWORD index = TlsAlloc();
    ASSERT_NE(index, TLS_OUT_OF_INDEXES);
    int mine = 0, theirs = 0;
    EXPECT_TRUE(TlsSetValue(index, &mine));
    std::thread([&] {
        // A new thread reads null from a slot it never set, even though the main thread has
        // already stored &mine in it.
        EXPECT_EQ(TlsGetValue(index), nullptr);
        TlsSetValue(index, &theirs);
        EXPECT_EQ(TlsGetValue(index), &theirs);
    }).join();
    // A successful read must reset the last error to ERROR_SUCCESS so that a caller can tell a
    // stored null from a failed read; presetting ERROR_ACCESS_DENIED shows that the reset
    // happened.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(TlsGetValue(index), &mine);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(TlsFree(index));
}

TEST(Tls, AFreedSlotReadsZeroWhenHandedOutAgain) {
    DWORD index = TlsAlloc();
    int value = 0;
    TlsSetValue(index, &value);
    TlsFree(index);
    DWORD again = TlsAlloc();
    ASSERT_EQ(again, index);  // the lowest free slot
    // The value stored before TlsFree must not survive into the slot when it is handed out again.
    EXPECT_EQ(TlsGetValue(again), nullptr);
    TlsFree(again);
}

TEST(Tls, BadIndexesAndExhaustion) {
    SetLastError(0);
    // Index 5000 is expected to lie outside every allocated slot, so each call is refused with
    // ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(TlsFree(5000));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(TlsSetValue(5000, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    // Only the last error tells this failed read apart from a stored null, which is why it is
    // cleared first.
    EXPECT_EQ(TlsGetValue(5000), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    std::vector<DWORD> taken;
    // Takes every free slot; the call that finally fails returns TLS_OUT_OF_INDEXES and sets
    // ERROR_NO_MORE_ITEMS.
    for (DWORD index; (index = TlsAlloc()) != TLS_OUT_OF_INDEXES;)
        taken.push_back(index);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    // At least TLS_MINIMUM_AVAILABLE slots must be obtainable before the slots run out.
    EXPECT_GE(taken.size(), TLS_MINIMUM_AVAILABLE);
    for (DWORD index : taken)
        EXPECT_TRUE(TlsFree(index));
    // Freeing the same slot a second time must fail.
    EXPECT_FALSE(TlsFree(taken.front()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
