#pragma once
// Messages and the message queue of each thread.
//
// Order of delivery, as on Windows: a thread waiting in GetMessageW, PeekMessageW or SendMessageW first
// serves the messages other threads sent to it (in the order they were sent), then returns its posted
// messages in the order they were posted, then WM_QUIT once PostQuitMessage was called and no posted
// message is left, then WM_TIMER for a timer that is due. Messages posted by one thread arrive in the order
// that thread posted them.
//
// SendMessageW to a window of the calling thread calls its procedure at once; to a window of another
// thread it waits for that thread to serve it, serving the messages sent to the calling thread meanwhile,
// so that two threads sending to each other do not deadlock. A window whose thread has ended answers 0.

#include "platform/user32/types.h"

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// ERROR_INVALID_WINDOW_HANDLE for an unknown window; a null window posts to the calling thread. WM_COPYDATA
// cannot be posted (ERROR_MESSAGE_SYNC_ONLY): what it points to may be gone before it is read.
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// ERROR_INVALID_THREAD_ID when the thread has no queue (it never created a window or called a message
// function).
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

// A filter window of NULL takes every message of the thread, (HWND)-1 only those posted to no window;
// a range of 0 to 0 takes every message. Returns 0 for WM_QUIT, -1 for an unknown filter window.
BOOL GetMessageW(MSG* message, HWND hwnd, UINT filterMin, UINT filterMax);
BOOL PeekMessageW(MSG* message, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// Calls the window procedure of the message's window, or the timer procedure a WM_TIMER carries.
LRESULT DispatchMessageW(const MSG* message);
// A WM_KEYDOWN of a key that types a character posts WM_CHAR for it ahead of the queue.
BOOL TranslateMessage(const MSG* message);
// Waits until the queue holds a message.
BOOL WaitMessage();
DWORD GetTickCount();

// Timers: WM_TIMER is made when the queue holds nothing else, at most one per due timer, so a slow thread
// sees one message for several missed periods. Periods below 10 ms are raised to 10 ms. With a window the
// identifier is the caller's and the result is non-zero; without one a new identifier is returned.
constexpr UINT USER_TIMER_MINIMUM = 10;
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC timerProc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// Key state as the thread's retrieved keyboard messages left it: the high bit is set while the key is
// down. GetAsyncKeyState reports the same state.
short GetKeyState(int virtualKey);
short GetAsyncKeyState(int virtualKey);
