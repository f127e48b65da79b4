#pragma once
// The window system's own records, shared by its files: window classes, windows and the message queue of
// each thread. Not for the program: it reaches these through the Windows calls.
//
// Threading: a window belongs to the thread that created it, and only that thread runs its procedure.
// Any thread may look a window up, post to it or send to it; the fields that other threads read or write
// (styles, identifier, user data, extra bytes, procedure) sit under the window's own mutex, everything
// else is touched by the owning thread alone.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/user32/types.h"

namespace Platform::User32 {

struct WindowClass {
    std::wstring name;
    ATOM atom = 0;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int classExtra = 0;
    int windowExtra = 0;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HICON smallIcon = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    // Built-in classes (controls, dialogs) are found whatever instance the caller names.
    bool builtIn = false;
};

class ThreadQueue;

struct Window {
    HWND handle = nullptr;
    std::shared_ptr<WindowClass> windowClass;
    std::shared_ptr<ThreadQueue> queue;
    DWORD threadId = 0;

    // Under mutex: what any thread may read or change through Get/SetWindowLongPtrW.
    mutable std::mutex mutex;
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    LONG_PTR id = 0;
    LONG_PTR userData = 0;
    HINSTANCE instance = nullptr;
    std::vector<char> extraBytes;

    // Owning thread only.
    HWND parent = nullptr;
    HWND owner = nullptr;
    std::vector<HWND> children;  // creation order is the tab order
    std::wstring text;
    RECT rect{};  // in the parent's client coordinates, or the screen's for a top-level window
    bool destroying = false;
    void* font = nullptr;
    // The state of a built-in control or of a dialog, made by its class procedure.
    std::shared_ptr<void> classState;
    // The pixels drawn into the window's device contexts, made by the first paint.
    std::shared_ptr<void> surface;
    // The standard scroll bars' numbers, made when the program first sets them.
    std::shared_ptr<void> scrollBars;
    // What shows the window on a screen; null for a window without one.
    class Display* display = nullptr;
    std::shared_ptr<void> displayState;
};

// A screen that shows the windows of one thread. The window system tells it of every change it makes
// (on the owning thread), and it feeds the user's input back as the messages and notifications a
// control sends. Waiting for messages on a thread with a display also serves the display's events.
class Display {
public:
    virtual ~Display() = default;
    // After WM_CREATE accepted the window, and before it is destroyed.
    virtual void created(Window& window) = 0;
    virtual void destroyed(Window& window) = 0;
    // Text, styles, placement or the control's state changed.
    virtual void changed(Window& window) = 0;
    virtual void focused(Window& window) = 0;
    // Pixels the window's own vertical scroll bar takes from its client area while it is shown.
    virtual LONG scrollBarWidth(Window&) { return 0; }
    // Serves the display's events until one of them or a wake-up arrives, or the time is reached.
    virtual void wait(std::chrono::steady_clock::time_point until) = 0;
    // Any thread: ends a wait.
    virtual void wake() = 0;
};

// The display of the calling thread, null when its windows are not shown.
Display* threadDisplay();
void setThreadDisplay(Display* display);
// Tells the window's display, if any, that the window changed.
void showChange(Window& window);
void showChange(HWND hwnd);

// The window behind a handle, or null with ERROR_INVALID_WINDOW_HANDLE.
std::shared_ptr<Window> findWindow(HWND handle);
// As findWindow, and null with ERROR_WINDOW_OF_OTHER_THREAD when another thread owns the window.
std::shared_ptr<Window> findOwnWindow(HWND handle);

// The class state of a window, made on first use; owning thread only.
template <class T>
T& classState(Window& window) {
    if (!window.classState)
        window.classState = std::make_shared<T>();
    return *static_cast<T*>(window.classState.get());
}

// Calls the window's procedure on the owning thread, keeping the window alive for the call.
LRESULT callProcedure(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam);

struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false;  // under the sender's queue mutex
    std::shared_ptr<ThreadQueue> sender;
};

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    std::chrono::milliseconds interval;
    std::chrono::steady_clock::time_point due;
    TIMERPROC proc;
};

// One thread's messages: the messages sent to it from other threads (served while the thread waits in a
// message call), its posted messages in order, its quit request and its timers.
class ThreadQueue {
public:
    explicit ThreadQueue(DWORD threadId) : threadId(threadId) {}

    const DWORD threadId;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::deque<MSG> posted;
    std::vector<Timer> timers;
    bool quitPosted = false;
    int quitCode = 0;
    // Set when the thread has ended: nothing more is delivered, and waiting senders are released.
    bool ended = false;
    // The thread's display, woken with the condition variable; set once, before other threads post.
    std::atomic<Display*> display{nullptr};
};

// The calling thread's queue, made on first use.
std::shared_ptr<ThreadQueue> currentQueue();
// The queue of a thread that has one, else null.
std::shared_ptr<ThreadQueue> queueOfThread(DWORD threadId);

// Runs `call` on a helper thread while the calling thread waits as a sender does, serving the messages
// other threads send to it meanwhile: for calls that wait on another process, whose answer may need this
// thread's windows.
void callServingSent(const std::function<void()>& call);

// Queue-side clean-up when a window goes: its timers and its posted messages are dropped.
void forgetWindowMessages(Window& window);

// When a thread ends, the windows it created go with it. No procedure runs (the thread that would run it
// is gone), as on Windows, where such windows are freed without WM_DESTROY or WM_NCDESTROY.
void forgetThreadWindows(DWORD threadId);

}  // namespace Platform::User32

namespace Platform::User32 {

// The procedures of the built-in classes, each in its control's file.
LRESULT staticProcedure(HWND, UINT, WPARAM, LPARAM);
LRESULT buttonProcedure(HWND, UINT, WPARAM, LPARAM);
LRESULT editProcedure(HWND, UINT, WPARAM, LPARAM);
LRESULT listBoxProcedure(HWND, UINT, WPARAM, LPARAM);
LRESULT progressProcedure(HWND, UINT, WPARAM, LPARAM);
LRESULT dialogClassProcedure(HWND, UINT, WPARAM, LPARAM);
LRESULT linkProcedure(HWND, UINT, WPARAM, LPARAM);
LRESULT listViewProcedure(HWND, UINT, WPARAM, LPARAM);
LRESULT tooltipProcedure(HWND, UINT, WPARAM, LPARAM);

// Sends WM_COMMAND with a notification code to a control's parent, as controls report to their dialog.
void notifyParent(HWND control, WORD code);

}  // namespace Platform::User32
