/*
 * Gives each thread a message queue the first time it needs one and registers it by thread id,
 * with a thread-local holder that shuts the queue down when the thread ends. Getting a message
 * always happens under the queue mutex. Messages sent from other threads are served first, with
 * the lock dropped. Then come the posted messages, then WM_QUIT, then due timers. A thread with a
 * display waits on the display rather than on the condition variable, so posts and window-system
 * events wake the same wait. Key state is one table for the whole process, updated only when a key
 * message is removed from a queue.
 */
#include "platform/user32/message.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "platform/error.h"
#include "platform/thread.h"
#include "platform/user32/internal.h"
#include "platform/user32/remote.h"
#include "platform/user32/window.h"

namespace Platform::User32 {
namespace {

using Clock = std::chrono::steady_clock;

// Entries are weak pointers, so the registry never keeps a queue alive. A queue whose last owner
// is gone looks the same as an unknown thread.
class QueueRegistry {
public:
    void add(const std::shared_ptr<ThreadQueue>& queue) {
        std::lock_guard<std::mutex> lock(mutex_);
        queues_[queue->threadId] = queue;
    }

    void remove(DWORD threadId) {
        std::lock_guard<std::mutex> lock(mutex_);
        queues_.erase(threadId);
    }

    std::shared_ptr<ThreadQueue> find(DWORD threadId) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = queues_.find(threadId);
        // The entry can still exist after its queue has been destroyed, and then lock() yields
        // null.
        return it == queues_.end() ? nullptr : it->second.lock();
    }

private:
    std::mutex mutex_;
    std::map<DWORD, std::weak_ptr<ThreadQueue>> queues_;
};

QueueRegistry& registry() {
    static QueueRegistry r;
    return r;
}

// Ends the thread's queue with the thread: later posts fail, senders still waiting get 0, and the
// thread's windows are gone.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;

    // Runs when the thread exits. The queue is removed from the registry first, so
    // PostThreadMessageW can no longer find it. Setting ended under the lock makes post and
    // SendMessageW refuse from then on. Waiting senders are released with their result left at 0.
    ~QueueHolder() {
        if (!queue)
            return;
        registry().remove(queue->threadId);
        std::deque<std::shared_ptr<SentMessage>> waiting;
        {
            std::lock_guard<std::mutex> lock(queue->mutex);
            queue->ended = true;
            // Moving the pending sends out lets each sender be released under its own mutex after
            // the queue lock is gone, so two queue mutexes are never held together.
            waiting.swap(queue->sent);
            queue->posted.clear();
            queue->timers.clear();
        }
        for (auto& sent : waiting) {
            std::lock_guard<std::mutex> lock(sent->sender->mutex);
            sent->done = true;
            sent->sender->wake.notify_all();
        }
        forgetThreadWindows(queue->threadId);
    }
};

// The holder is destroyed at thread exit. Windows and senders may still hold the queue through
// their own shared_ptrs, and they see ended set.
thread_local QueueHolder holder;
thread_local Display* displayOfThread = nullptr;

// Waits on the queue, or on the thread's display when it has one; the lock is held on entry and return.
void waitForWork(ThreadQueue& queue, std::unique_lock<std::mutex>& lock, Clock::time_point until) {
    if (Display* display = queue.display.load()) {
        // The queue lock is released while waiting on the display so other threads can post.
        // wakeQueue interrupts this wait through display->wake.
        lock.unlock();
        display->wait(until);
        lock.lock();
    } else if (until == Clock::time_point::max()) {
        // Wake-ups can be spurious; every caller loops and checks the queue again.
        queue.wake.wait(lock);
    } else {
        queue.wake.wait_until(lock, until);
    }
}

void wakeQueue(ThreadQueue& queue) {
    // Both wake paths are signalled because the waiting thread may be blocked on either one.
    queue.wake.notify_all();
    if (Display* display = queue.display.load())
        display->wake();
}

// Indexed by virtual key; 0x80 means down.
std::atomic<uint8_t> keyStates[256];

void recordKey(const MSG& m) {
    bool down = m.message == WM_KEYDOWN || m.message == WM_SYSKEYDOWN;
    bool up = m.message == WM_KEYUP || m.message == WM_SYSKEYUP;
    // The bound keeps an out-of-range wParam from indexing past the table.
    if ((down || up) && m.wParam < 256)
        keyStates[m.wParam].store(down ? 0x80 : 0);
}

DWORD messageTime() { return GetTickCount(); }

// Serves one message another thread sent, then lets the sender go on.
void serve(const std::shared_ptr<SentMessage>& sent) {
    LRESULT result = 0;
    // The procedure runs with no queue lock held. A window that is gone answers 0.
    if (auto window = findWindow(sent->hwnd))
        result = callProcedure(window, sent->message, sent->wParam, sent->lParam);
    // Done is set under the sender's mutex, so the sender's check-then-wait loop cannot miss the
    // notification.
    std::lock_guard<std::mutex> lock(sent->sender->mutex);
    sent->result = result;
    sent->done = true;
    sent->sender->wake.notify_all();
}

// Serves every message waiting to be served; the lock is held on entry and on return.
void serveSent(ThreadQueue& queue, std::unique_lock<std::mutex>& lock) {
    // The lock is dropped around each serve so the procedure can post or send. The loop checks
    // again for sends that arrived meanwhile.
    while (!queue.sent.empty()) {
        auto sent = queue.sent.front();
        queue.sent.pop_front();
        lock.unlock();
        serve(sent);
        lock.lock();
    }
}

bool matches(const MSG& m, HWND hwnd, UINT filterMin, UINT filterMax) {
    // A filter of (HWND)-1 takes only windowless messages. A null filter takes every message. Any
    // other window takes itself and its children.
    if (hwnd == reinterpret_cast<HWND>(-1)) {
        if (m.hwnd)
            return false;
    } else if (hwnd && m.hwnd != hwnd && !IsChild(hwnd, m.hwnd)) {
        return false;
    }
    return (filterMin == 0 && filterMax == 0) || (m.message >= filterMin && m.message <= filterMax);
}

enum class Found { Nothing, Message, Quit };

// Looks for the next message to hand out, in delivery order; the lock is held.
Found nextMessage(ThreadQueue& queue, MSG* out, HWND hwnd, UINT filterMin, UINT filterMax, bool remove,
                  Clock::time_point& nextDue) {
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (!matches(*it, hwnd, filterMin, filterMax))
            continue;
        *out = *it;
        // Erasing invalidates the iterator, but the function returns at once.
        if (remove)
            queue.posted.erase(it);
        return Found::Message;
    }
    bool quitInRange = (filterMin == 0 && filterMax == 0) || (WM_QUIT >= filterMin && WM_QUIT <= filterMax);
    // WM_QUIT needs a null filter window; (HWND)-1 does not receive it. A peek that does not
    // remove leaves the flag set.
    if (queue.quitPosted && !hwnd && quitInRange) {
        *out = MSG{nullptr, WM_QUIT, WPARAM(queue.quitCode), 0, messageTime(), {0, 0}};
        if (remove)
            queue.quitPosted = false;
        return Found::Quit;
    }
    nextDue = Clock::time_point::max();
    auto now = Clock::now();
    for (Timer& timer : queue.timers) {
        // The timer procedure travels in lParam so DispatchMessageW can call it.
        MSG m{timer.hwnd, WM_TIMER, timer.id, reinterpret_cast<LPARAM>(timer.proc), messageTime(), {0, 0}};
        if (!matches(m, hwnd, filterMin, filterMax))
            continue;
        if (timer.due <= now) {
            *out = m;
            // The timer is rescheduled from now, not from its old due time, so missed periods
            // collapse into one message. For example, with interval 100 ms, due at 1000 and taken
            // at 1350, it is next due at 1450.
            if (remove)
                timer.due = now + timer.interval;
            return Found::Message;
        }
        // Earliest due time among matching timers not yet due. It stays at max when there are
        // none, so the wait has no time limit.
        nextDue = std::min(nextDue, timer.due);
    }
    return Found::Nothing;
}

// The common body of GetMessageW (wait) and PeekMessageW (no wait).
Found retrieve(MSG* out, HWND hwnd, UINT filterMin, UINT filterMax, bool remove, bool wait) {
    auto queue = currentQueue();
    std::unique_lock<std::mutex> lock(queue->mutex);
    for (;;) {
        serveSent(*queue, lock);
        Clock::time_point nextDue;
        Found found = nextMessage(*queue, out, hwnd, filterMin, filterMax, remove, nextDue);
        if (found != Found::Nothing) {
            // Only removal records key state, so a peek that leaves the message does not move
            // GetKeyState.
            if (remove)
                recordKey(*out);
            return found;
        }
        if (!wait)
            return Found::Nothing;
        waitForWork(*queue, lock, nextDue);
    }
}

// Fails only once the thread owning the queue has ended.
bool post(const std::shared_ptr<ThreadQueue>& queue, const MSG& m) {
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (queue->ended)
        return false;
    queue->posted.push_back(m);
    wakeQueue(*queue);
    return true;
}

}  // namespace

std::shared_ptr<ThreadQueue> currentQueue() {
    if (!holder.queue) {
        holder.queue = std::make_shared<ThreadQueue>(GetCurrentThreadId());
        registry().add(holder.queue);
    }
    return holder.queue;
}

std::shared_ptr<ThreadQueue> queueOfThread(DWORD threadId) { return registry().find(threadId); }

// Runs a blocking call on a helper thread while this thread keeps serving messages sent to it, so
// other threads sending here are not stuck behind the call. The by-reference captures stay valid
// because join comes before return.
void callServingSent(const std::function<void()>& call) {
    auto me = currentQueue();
    bool done = false;  // under me->mutex
    std::thread helper([&] {
        call();
        std::lock_guard<std::mutex> lock(me->mutex);
        done = true;
        me->wake.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(me->mutex);
        while (!done) {
            if (!me->sent.empty()) {
                serveSent(*me, lock);
                continue;
            }
            me->wake.wait(lock);
        }
    }
    helper.join();
}

Display* threadDisplay() { return displayOfThread; }

void setThreadDisplay(Display* display) {
    displayOfThread = display;
    // Stored on the queue as well so that other threads posting here know which display to wake.
    currentQueue()->display = display;
}

// Only posted messages and timers are dropped. A pending send to the window is still served and
// answers 0 because the window is no longer found.
void forgetWindowMessages(Window& window) {
    std::lock_guard<std::mutex> lock(window.queue->mutex);
    auto& posted = window.queue->posted;
    posted.erase(std::remove_if(posted.begin(), posted.end(), [&](const MSG& m) { return m.hwnd == window.handle; }),
                 posted.end());
    auto& timers = window.queue->timers;
    timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == window.handle; }),
                 timers.end());
}

}  // namespace Platform::User32

using namespace Platform::User32;

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto window = findWindow(hwnd);
    if (!window)
        return isRemoteWindow(hwnd) ? sendRemoteMessage(hwnd, message, wParam, lParam) : 0;
    if (window->threadId == GetCurrentThreadId())
        return callProcedure(window, message, wParam, lParam);

    auto me = currentQueue();
    // Result starts at 0, which is what the sender gets if the target thread ends before serving
    // it.
    auto sent = std::make_shared<SentMessage>(SentMessage{hwnd, message, wParam, lParam, 0, false, me});
    {
        std::lock_guard<std::mutex> lock(window->queue->mutex);
        // Checked under the target's lock. The send is therefore either queued before the holder's
        // swap, and released by it, or refused here.
        if (window->queue->ended)
            return 0;
        window->queue->sent.push_back(sent);
        wakeQueue(*window->queue);
    }
    std::unique_lock<std::mutex> lock(me->mutex);
    while (!sent->done) {
        if (!me->sent.empty()) {
            serveSent(*me, lock);
            continue;
        }
        me->wake.wait(lock);
    }
    return sent->result;
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    MSG m{hwnd, message, wParam, lParam, messageTime(), {0, 0}};
    // A null window posts to the calling thread's own queue.
    if (!hwnd)
        return post(currentQueue(), m) ? TRUE : FALSE;
    auto window = findWindow(hwnd);
    if (!window)
        return isRemoteWindow(hwnd) ? postRemoteMessage(hwnd, message, wParam, lParam) : FALSE;
    if (!post(window->queue, m)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    auto queue = queueOfThread(threadId);
    if (!queue || !post(queue, MSG{nullptr, message, wParam, lParam, messageTime(), {0, 0}})) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return TRUE;
}

void PostQuitMessage(int exitCode) {
    auto queue = currentQueue();
    std::lock_guard<std::mutex> lock(queue->mutex);
    // Quit is a flag, not a queued message, so repeated calls keep only the latest code.
    queue->quitPosted = true;
    queue->quitCode = exitCode;
    queue->wake.notify_all();
}

BOOL GetMessageW(MSG* message, HWND hwnd, UINT filterMin, UINT filterMax) {
    // A filter window owned by another thread also gives -1, but only a null message sets the last
    // error.
    if (!message || (hwnd && hwnd != reinterpret_cast<HWND>(-1) && !findOwnWindow(hwnd))) {
        if (!message)
            SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    return retrieve(message, hwnd, filterMin, filterMax, true, true) == Found::Quit ? FALSE : TRUE;
}

BOOL PeekMessageW(MSG* message, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (!message || (hwnd && hwnd != reinterpret_cast<HWND>(-1) && !findOwnWindow(hwnd)))
        return FALSE;
    // Only the PM_REMOVE bit decides removal. Peeking never waits.
    return retrieve(message, hwnd, filterMin, filterMax, removeFlags & PM_REMOVE, false) == Found::Nothing
               ? FALSE
               : TRUE;
}

LRESULT DispatchMessageW(const MSG* message) {
    if (!message)
        return 0;
    // A timer with a procedure calls that procedure and skips the window procedure.
    if (message->message == WM_TIMER && message->lParam) {
        reinterpret_cast<TIMERPROC>(message->lParam)(message->hwnd, WM_TIMER, message->wParam, GetTickCount());
        return 0;
    }
    // Thread messages have no window and are not dispatched.
    if (!message->hwnd)
        return 0;
    auto window = findOwnWindow(message->hwnd);
    return window ? callProcedure(window, message->message, message->wParam, message->lParam) : 0;
}

BOOL TranslateMessage(const MSG* message) {
    if (!message || message->message != WM_KEYDOWN)
        return FALSE;
    int key = int(message->wParam);
    // By the time the caller translates, this WM_KEYDOWN has already been removed and recorded, so
    // the key table is current. For example, 'A' with Shift up gives 'a'.
    bool shift = GetKeyState(VK_SHIFT) < 0;
    wchar_t ch = 0;
    if (key >= 'A' && key <= 'Z')
        ch = wchar_t(shift ? key : key - 'A' + 'a');
    else if ((key >= '0' && key <= '9') || key == VK_SPACE)
        ch = wchar_t(key);
    else if (key == VK_RETURN || key == VK_BACK || key == VK_ESCAPE || key == VK_TAB)
        ch = wchar_t(key);
    // Ctrl held suppresses the character.
    if (!ch || GetKeyState(VK_CONTROL) < 0)
        return FALSE;
    auto queue = currentQueue();
    std::lock_guard<std::mutex> lock(queue->mutex);
    // Pushed to the front of the calling thread's queue, so the next retrieval returns it before
    // older posted messages.
    queue->posted.push_front(MSG{message->hwnd, WM_CHAR, WPARAM(ch), message->lParam, message->time, message->pt});
    return TRUE;
}

BOOL WaitMessage() {
    MSG m;
    auto queue = currentQueue();
    std::unique_lock<std::mutex> lock(queue->mutex);
    for (;;) {
        serveSent(*queue, lock);
        Clock::time_point nextDue;
        // Peeks with no filter and no removal; sends are served while waiting. It returns only
        // TRUE.
        if (nextMessage(*queue, &m, nullptr, 0, 0, false, nextDue) != Found::Nothing)
            return TRUE;
        waitForWork(*queue, lock, nextDue);
    }
}

DWORD GetTickCount() {
    // Steady-clock milliseconds truncated to 32 bits, so the count wraps.
    return DWORD(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC timerProc) {
    std::shared_ptr<ThreadQueue> queue;
    if (hwnd) {
        auto window = findOwnWindow(hwnd);
        if (!window)
            return 0;
        queue = window->queue;
    } else {
        queue = currentQueue();
    }
    // For example, elapse 0 or 1 becomes 10 ms.
    auto interval = std::chrono::milliseconds(std::clamp<UINT>(elapse, USER_TIMER_MINIMUM, 0x7FFFFFFF));
    std::lock_guard<std::mutex> lock(queue->mutex);
    auto& timers = queue->timers;
    if (!hwnd) {
        // A thread timer's identifier is new unless the caller names one of its own thread timers.
        bool known = std::any_of(timers.begin(), timers.end(), [&](const Timer& t) { return !t.hwnd && t.id == id; });
        if (!known) {
            // Shared by all threads. The first new identifier is 0x7FF1.
            static std::atomic<UINT_PTR> nextId{0x7FF0};
            id = ++nextId;
        }
    }
    // Setting an existing timer again replaces it and restarts its period.
    timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }),
                 timers.end());
    timers.push_back(Timer{hwnd, id, interval, Clock::now() + interval, timerProc});
    queue->wake.notify_all();
    return hwnd ? (id ? id : 1) : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    std::shared_ptr<ThreadQueue> queue;
    if (hwnd) {
        auto window = findOwnWindow(hwnd);
        if (!window)
            return FALSE;
        queue = window->queue;
    } else {
        queue = currentQueue();
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    auto& timers = queue->timers;
    // Both window and identifier must match. Timers are not queued messages, so removal stops
    // WM_TIMER at once.
    auto it = std::find_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    if (it == timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    timers.erase(it);
    return TRUE;
}

short GetKeyState(int virtualKey) {
    if (virtualKey < 0 || virtualKey > 255)
        return 0;
    // 0x8000 as a short is negative, so a down key tests as < 0.
    return keyStates[virtualKey].load() & 0x80 ? short(0x8000) : 0;
}

short GetAsyncKeyState(int virtualKey) { return GetKeyState(virtualKey); }
