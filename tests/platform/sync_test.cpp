// Events, semaphores, waits and handles against their Windows behaviour.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/event.h"
#include "platform/semaphore.h"
#include "platform/wait.h"

namespace {

// Reads the thread's /proc stat line. The state letter sits two characters after the last ')',
// because the command name may itself contain ')'. 'S' is an interruptible sleep. An unreadable
// file gives empty text and false.
bool threadIsAsleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state follows the parenthesised command name.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

HANDLE makeEvent(bool manual, bool initial) {
    // Unnamed, with default security; EXPECT_NE reports a failed creation without stopping the
    // test.
    HANDLE h = CreateEventW(nullptr, manual, initial, nullptr);
    EXPECT_NE(h, nullptr);
    return h;
}

TEST(Handle, CloseTwiceOrUnknownFailsWithInvalidHandle) {
    HANDLE h = makeEvent(true, false);
    EXPECT_TRUE(CloseHandle(h));
    // A closed handle, null, INVALID_HANDLE_VALUE and an arbitrary value all fail. The last error
    // is reset before each call, so a stale code cannot satisfy the check.
    for (HANDLE bad : {h, HANDLE(nullptr), INVALID_HANDLE_VALUE, HANDLE(uintptr_t(0x7777777))}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST(Handle, OpenCountReturnsToStart) {
    size_t before = Platform::openHandleCount();
    // Each created object raises the count by one, and each close lowers it.
    HANDLE a = makeEvent(true, false);
    HANDLE b = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    EXPECT_EQ(Platform::openHandleCount(), before + 2);
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_EQ(Platform::openHandleCount(), before);
}

TEST(Event, ManualStaysSignalledAutoResetsAfterOneWait) {
    struct Case {
        bool manual, initial;
        DWORD first, second;
    } cases[] = {
        {true, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {false, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {true, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (const Case& c : cases) {
        HANDLE h = makeEvent(c.manual, c.initial);
        EXPECT_EQ(WaitForSingleObject(h, 0), c.first) << c.manual << c.initial;
        EXPECT_EQ(WaitForSingleObject(h, 0), c.second) << c.manual << c.initial;
        CloseHandle(h);
    }
}

TEST(Event, ResetEventUnsignals) {
    HANDLE h = makeEvent(true, true);
    EXPECT_TRUE(ResetEvent(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    CloseHandle(h);
}

// An auto-reset event lets exactly one of the waiting threads through per SetEvent; a manual one all.
TEST(Event, AutoReleasesOneWaiterManualReleasesAll) {
    for (bool manual : {false, true}) {
        HANDLE h = makeEvent(manual, false);
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        // Three waiters have 300 ms each. The 50 ms pause lets them block before SetEvent. An auto
        // event frees one of them and the other two time out.
        for (int i = 0; i < 3; ++i)
            waiters.emplace_back([&] {
                if (WaitForSingleObject(h, 300) == WAIT_OBJECT_0)
                    ++released;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetEvent(h);
        for (auto& t : waiters)
            t.join();
        EXPECT_EQ(released.load(), manual ? 3 : 1);
        CloseHandle(h);
    }
}

TEST(Event, NamedOrWrongKindOfHandleFails) {
    SetLastError(0);
    // Named events are refused with ERROR_NOT_SUPPORTED. A semaphore handle or null passed to an
    // event call gives ERROR_INVALID_HANDLE.
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"name"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    HANDLE sem = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    EXPECT_FALSE(SetEvent(sem));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ResetEvent(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(sem);
}

TEST(Semaphore, CreationChecksCounts) {
    struct Case {
        LONG initial, maximum;
        bool ok;
    } cases[] = {{0, 1, true}, {3, 3, true}, {-1, 1, false}, {2, 1, false}, {0, 0, false}, {0, -5, false}};
    for (const Case& c : cases) {
        SetLastError(0);
        HANDLE h = CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr);
        EXPECT_EQ(h != nullptr, c.ok) << c.initial << "/" << c.maximum;
        if (h)
            CloseHandle(h);
        else
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(Semaphore, WaitsCountDownReleaseCountsUpToMaximum) {
    // Count 2 of 3. Two waits bring it to 0, and the third times out. Releasing 2 reports 0 and
    // sets the count to 2. A further 2 would make 4, so it is refused and previous is left as -1.
    // Releasing 1 reports 2 and makes 3, which three waits take again.
    HANDLE h = CreateSemaphoreW(nullptr, 2, 3, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(h, 2, &previous));
    EXPECT_EQ(previous, 0);
    // Past the maximum: refused, count unchanged.
    previous = -1;
    EXPECT_FALSE(ReleaseSemaphore(h, 2, &previous));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(previous, -1);
    EXPECT_TRUE(ReleaseSemaphore(h, 1, &previous));
    EXPECT_EQ(previous, 2);
    EXPECT_FALSE(ReleaseSemaphore(h, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    CloseHandle(h);
}

TEST(Wait, AnyReturnsLowestSignalledIndexAndTakesOnlyThatOne) {
    // Index 0 is unsignalled. The first wait takes index 1, the lowest signalled index, and
    // auto-reset clears only that one. The next wait takes 2, and then nothing is left.
    HANDLE handles[3] = {makeEvent(false, false), makeEvent(false, true), makeEvent(false, true)};
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
    for (HANDLE h : handles)
        CloseHandle(h);
}

// A wait for all takes nothing until every object is signalled, then takes from all at once.
TEST(Wait, AllTakesNothingUntilEveryObjectIsSignalled) {
    // With the semaphore at 0, the wait for all times out without taking the event. The releaser
    // posts after 30 ms, and the second wait then takes from both, leaving each unsignalled.
    HANDLE handles[2] = {makeEvent(false, true), CreateSemaphoreW(nullptr, 0, 1, nullptr)};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 20), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(handles[0], 0), WAIT_OBJECT_0);  // still signalled
    SetEvent(handles[0]);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ReleaseSemaphore(handles[1], 1, nullptr);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 5000), WAIT_OBJECT_0);
    releaser.join();
    EXPECT_EQ(WaitForSingleObject(handles[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(handles[1], 0), WAIT_TIMEOUT);
    for (HANDLE h : handles)
        CloseHandle(h);
}

TEST(Wait, BadArgumentsFail) {
    HANDLE e = makeEvent(true, true);
    // 65 copies of one manual event: 65 exceeds the 64 allowed, and any two in a wait for all are
    // a duplicate.
    HANDLE many[65];
    for (HANDLE& h : many)
        h = e;
    struct Case {
        DWORD count;
        const HANDLE* handles;
        BOOL all;
        DWORD error;
    } cases[] = {
        {0, many, FALSE, ERROR_INVALID_PARAMETER},
        {65, many, FALSE, ERROR_INVALID_PARAMETER},
        {2, many, TRUE, ERROR_INVALID_PARAMETER},  // the same object twice in a wait for all
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The same object twice is fine when any one will do.
    EXPECT_EQ(WaitForMultipleObjects(64, many, FALSE, 0), WAIT_OBJECT_0);
    CloseHandle(e);
    SetLastError(0);
    // After the close, the handle is unknown, so the wait fails with ERROR_INVALID_HANDLE.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Wait, TimeoutWaitsAtLeastTheTime) {
    HANDLE e = makeEvent(true, false);
    auto start = std::chrono::steady_clock::now();
    // The steady clock measures the wait, so changes to the system time cannot shorten or lengthen
    // it.
    EXPECT_EQ(WaitForSingleObject(e, 50), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    CloseHandle(e);
}

// A handle closed while another thread waits on it: the object lives on for the wait, as on Windows.
TEST(Wait, ClosingAHandleDoesNotPullTheObjectFromAWait) {
    HANDLE e = makeEvent(true, false);
    // 1234 is neither a wait result nor the expected value, so a waiter that never stores a result
    // fails the check.
    std::atomic<DWORD> result{1234};
    std::atomic<pid_t> waiterTid{0};
    std::thread waiter([&] {
        waiterTid = gettid();
        // No one signals the event, so a wait that outlives the close ends in WAIT_TIMEOUT after
        // 500 ms, not WAIT_FAILED.
        result = WaitForSingleObject(e, 500);
    });
    // The handle must be closed while the waiter is inside the wait, not before it started: on a loaded
    // machine a fixed pause is not enough, so wait until the thread sleeps in the kernel.
    while (waiterTid == 0 || !threadIsAsleep(waiterTid))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(CloseHandle(e));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_TIMEOUT);
}

}  // namespace
