// The message queue: posted and sent messages across threads, their order, WM_QUIT, timers, and the end
// of a thread that still has senders waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/thread.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace {

// One entry per call of recordingProc with a message of WM_USER or above. The thread field holds
// the thread that ran the procedure, so tests can check that posts and sends from workers run on
// the window's owner thread.
struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD thread;
};

// Thread-local, so only the thread that set it records anything; a null pointer makes
// recordingProc record nothing. Each test points it at a local vector and resets it to null before
// returning. Windows of this class made on other threads, as in the mutual-send test, therefore
// record nothing.
thread_local std::vector<Seen>* seen = nullptr;

// Records before answering, so WM_USER + 50 is logged like any other user message and then returns
// twice its wParam (21 gives 42). Messages below WM_USER go straight to DefWindowProcW unrecorded.
LRESULT recordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_USER && seen)
        seen->push_back({message, wParam, lParam, GetCurrentThreadId()});
    if (message == WM_USER + 50)
        return LRESULT(wParam * 2);
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

const wchar_t* recordingClass() {
    // The static lambda registers the class once for the whole process, and later calls reuse the
    // stored atom. The function returns the class name rather than the atom, and the EXPECT checks
    // that the one registration succeeded.
    static ATOM atom = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = recordingProc;
        wc.lpszClassName = L"RecordingWindow";
        return RegisterClassExW(&wc);
    }();
    EXPECT_NE(atom, 0);
    return L"RecordingWindow";
}

HWND makeWindow() {
    // The window belongs to the calling thread, so only that thread's pump dispatches messages
    // posted or sent to it.
    HWND hwnd = CreateWindowExW(0, recordingClass(), L"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                nullptr, nullptr);
    EXPECT_NE(hwnd, nullptr);
    return hwnd;
}

// Pumps until count messages of WM_USER or above were seen.
void pumpUntil(std::vector<Seen>& log, size_t count) {
    MSG m;
    // Keeps waiting in GetMessageW while fewer than count entries exist, so the caller must make
    // sure that many user messages will arrive. It also stops on WM_QUIT (0) or an error (-1).
    while (log.size() < count && GetMessageW(&m, nullptr, 0, 0) > 0)
        DispatchMessageW(&m);
}

TEST(MessageQueue, PostsFromWorkerThreadsArriveInEachThreadsOrder) {
    std::vector<Seen> log;
    seen = &log;
    HWND hwnd = makeWindow();
    // 4 workers × 2000 posts = 8000 messages, each tagged with its worker index in wParam and its
    // sequence number in lParam.
    constexpr int kThreads = 4, kPerThread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([hwnd, t] {
            for (int i = 0; i < kPerThread; ++i)
                ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 1, WPARAM(t), LPARAM(i)));
        });
    }
    // Pumps on the main thread while the workers are still posting; all dispatch happens here
    // because the main thread owns the window.
    pumpUntil(log, kThreads * kPerThread);
    for (auto& w : workers)
        w.join();
    // Starting at -1 means each worker's first expected lParam is 0. Only order within one worker
    // is checked: the sequence (t=2,i=0), (t=0,i=0), (t=2,i=1) passes.
    std::vector<LPARAM> last(kThreads, -1);
    for (const Seen& s : log) {
        EXPECT_EQ(s.thread, GetCurrentThreadId());
        EXPECT_EQ(s.lParam, last[s.wParam] + 1) << "thread " << s.wParam;
        last[s.wParam] = s.lParam;
    }
    EXPECT_EQ(log.size(), size_t(kThreads * kPerThread));
    DestroyWindow(hwnd);
    seen = nullptr;
}

TEST(MessageQueue, SendFromWorkerRunsOnOwnerThreadBetweenItsPosts) {
    std::vector<Seen> log;
    seen = &log;
    HWND hwnd = makeWindow();
    LRESULT answer = 0;
    std::thread worker([&] {
        PostMessageW(hwnd, WM_USER + 1, 0, 0);
        // Blocks the worker until the main thread's pump runs the procedure, which returns 21 × 2
        // = 42.
        answer = SendMessageW(hwnd, WM_USER + 50, 21, 0);
        PostMessageW(hwnd, WM_USER + 2, 0, 0);
    });
    // Three entries: WM_USER + 1, the sent WM_USER + 50 (also recorded), then WM_USER + 2.
    pumpUntil(log, 3);
    worker.join();
    EXPECT_EQ(answer, 42);
    ASSERT_EQ(log.size(), 3u);
    for (const Seen& s : log)
        EXPECT_EQ(s.thread, GetCurrentThreadId());
    // The send completes before the last post is made, so it is never seen after it.
    EXPECT_EQ(log.back().message, UINT(WM_USER + 2));
    DestroyWindow(hwnd);
    seen = nullptr;
}

// A window whose procedure, on WM_USER + 3, sends WM_USER + 50 to the window named by wParam.
LRESULT forwardingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Returns the forwarded result plus one. With 5 as wParam, the receiving recordingProc returns
    // 10, so the caller gets 11.
    if (message == WM_USER + 3)
        return SendMessageW(reinterpret_cast<HWND>(wParam), WM_USER + 50, 5, 0) + 1;
    return recordingProc(hwnd, message, wParam, lParam);
}

TEST(MessageQueue, ThreadsSendingToEachOtherServeEachOtherWhileWaiting) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = forwardingProc;
    wc.lpszClassName = L"ForwardingWindow";
    RegisterClassExW(&wc);
    HWND mine = CreateWindowExW(0, L"ForwardingWindow", L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    std::atomic<HWND> theirs{nullptr};
    std::atomic<bool> done{false};
    LRESULT answer = 0;
    std::thread worker([&] {
        // Made on the worker, so this window is owned by the worker and only the worker can run
        // its procedure. Because seen is null on this thread, nothing is recorded.
        theirs = CreateWindowExW(0, recordingClass(), L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        // The main thread's procedure sends back to this thread's window while this send waits.
        answer = SendMessageW(mine, WM_USER + 3, WPARAM(theirs.load()), 0);
        DestroyWindow(theirs);
        done = true;
        // Wakes the main thread from GetMessageW so that it re-reads done; without it the loop
        // could keep waiting after the worker has finished.
        PostMessageW(mine, WM_NULL, 0, 0);
    });
    MSG m;
    while (!done && GetMessageW(&m, nullptr, 0, 0) > 0)
        DispatchMessageW(&m);
    worker.join();
    EXPECT_EQ(answer, 11);
    DestroyWindow(mine);
}

TEST(MessageQueue, QuitComesAfterEveryPostedMessage) {
    std::vector<Seen> log;
    seen = &log;
    HWND hwnd = makeWindow();
    PostMessageW(hwnd, WM_USER + 1, 0, 0);
    // Sits between two posts, yet GetMessageW returns WM_QUIT only once no posted messages remain.
    // WM_USER + 2 and the thread message therefore come first.
    PostQuitMessage(7);
    PostMessageW(hwnd, WM_USER + 2, 0, 0);
    // A null window makes this a message to the calling thread. DispatchMessageW has no procedure
    // to call for it, so it appears in order but not in log.
    PostMessageW(nullptr, WM_USER + 4, 0, 0);
    MSG m;
    std::vector<UINT> order;
    // Ends when GetMessageW returns 0 for WM_QUIT, leaving m holding WM_QUIT with the exit code 7
    // from PostQuitMessage.
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        order.push_back(m.message);
        DispatchMessageW(&m);
    }
    EXPECT_EQ(order, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_USER + 4}));
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_EQ(log.size(), 2u);  // the thread message has no window to go to
    DestroyWindow(hwnd);
    seen = nullptr;
}

TEST(MessageQueue, PeekFiltersByWindowAndRangeAndCanLeaveTheMessage) {
    HWND a = makeWindow(), b = makeWindow();
    PostMessageW(a, WM_USER + 1, 1, 0);
    PostMessageW(b, WM_USER + 2, 2, 0);
    PostMessageW(a, WM_USER + 3, 3, 0);
    MSG m;
    // Filtering by window b skips a's first message, and PM_NOREMOVE leaves b's message queued for
    // the later unfiltered peeks.
    ASSERT_TRUE(PeekMessageW(&m, b, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.wParam, 2u);
    // The range filter takes WM_USER + 3 out from behind the two older messages.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_USER + 3, WM_USER + 3, PM_REMOVE));
    EXPECT_EQ(m.wParam, 3u);
    // Unfiltered peeks take the oldest remaining message first: a's WM_USER + 1, then b's message
    // that the first peek left in place.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 1u);
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 2u);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(a);
    DestroyWindow(b);
}

TEST(MessageQueue, PostingToDeadTargetsFails) {
    HWND hwnd = makeWindow();
    DestroyWindow(hwnd);
    // Clearing the error first shows that the failed post itself set ERROR_INVALID_WINDOW_HANDLE.
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

    DWORD ended = 0;
    std::thread([&] {
        MSG m;
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // gives the thread a queue
        ended = GetCurrentThreadId();
    }).join();
    SetLastError(0);
    // The thread had a queue, but it has ended by join, so its id no longer accepts messages.
    EXPECT_FALSE(PostThreadMessageW(ended, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(MessageQueue, SenderIsReleasedWhenTheTargetThreadEnds) {
    std::atomic<HWND> hwnd{nullptr};
    std::atomic<bool> sending{false};
    std::thread owner([&] {
        hwnd = makeWindow();
        while (!sending)
            std::this_thread::yield();
        // Gives the main thread time to block inside SendMessageW before the owner thread ends
        // without ever pumping.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Ends without serving the send.
    });
    while (!hwnd)
        std::this_thread::yield();
    sending = true;
    // Expects 0 rather than 1 × 2 = 2: the sender is released with no procedure having run.
    EXPECT_EQ(SendMessageW(hwnd, WM_USER + 50, 1, 0), 0);
    owner.join();
}

std::atomic<int> threadTimerTicks{0};
void countTick(HWND, UINT message, UINT_PTR, DWORD) {
    if (message == WM_TIMER)
        ++threadTimerTicks;
}

TEST(MessageQueue, TimersTickUntilKilledAndMissedTicksCoalesce) {
    threadTimerTicks = 0;
    HWND hwnd = makeWindow();
    // Expects a nonzero result; the dispatched WM_TIMER later shows that the window timer keeps
    // the requested id 0 in wParam.
    ASSERT_NE(SetTimer(hwnd, 0, 20, nullptr), 0u);  // a window timer may be numbered 0
    // A thread timer with a callback: its WM_TIMER messages carry no window, and DispatchMessageW
    // runs countTick for them.
    UINT_PTR threadTimer = SetTimer(nullptr, 0, 20, countTick);
    ASSERT_NE(threadTimer, 0u);

    // 120 ms spans about six 20 ms periods, yet exactly one tick of each timer is expected below,
    // because missed ticks of one timer coalesce into a single WM_TIMER.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    int windowTicks = 0;
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_TIMER && m.hwnd == hwnd) {
            EXPECT_EQ(m.wParam, 0u);
            ++windowTicks;
        }
        DispatchMessageW(&m);
    }
    EXPECT_EQ(windowTicks, 1);
    EXPECT_EQ(threadTimerTicks, 1);

    // Waiting in GetMessageW wakes for the next tick.
    ASSERT_TRUE(GetMessageW(&m, hwnd, WM_TIMER, WM_TIMER));
    EXPECT_EQ(m.hwnd, hwnd);

    EXPECT_TRUE(KillTimer(hwnd, 0));
    EXPECT_TRUE(KillTimer(nullptr, threadTimer));
    // Fails because the timer was already killed on the line above.
    EXPECT_FALSE(KillTimer(hwnd, 0));
    // Two periods pass after the kills, and no WM_TIMER may appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    DestroyWindow(hwnd);
}

TEST(MessageQueue, DestroyingAWindowDropsItsTimersAndPostedMessages) {
    HWND hwnd = makeWindow();
    SetTimer(hwnd, 1, 10, nullptr);
    PostMessageW(hwnd, WM_USER, 0, 0);
    DestroyWindow(hwnd);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    MSG m;
    // 30 ms covers three periods of the 10 ms timer, yet the queue is empty: destroying the window
    // removed both the timer and the message posted beforehand.
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST(MessageQueue, TranslateTypesCharactersAheadOfTheQueue) {
    HWND hwnd = makeWindow();
    PostMessageW(hwnd, WM_USER + 9, 0, 0);
    // A hand-made WM_KEYDOWN for virtual key 'Q' with no Shift state, expected to produce a
    // lowercase WM_CHAR.
    MSG key{hwnd, WM_KEYDOWN, 'Q', 0, 0, {0, 0}};
    EXPECT_TRUE(TranslateMessage(&key));
    MSG m;
    // The WM_CHAR comes out before WM_USER + 9, although that message was posted earlier.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_CHAR);
    EXPECT_EQ(m.wParam, WPARAM(L'q'));
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, UINT(WM_USER + 9));
    DestroyWindow(hwnd);
}

}  // namespace
