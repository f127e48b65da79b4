#pragma once
// Windows of the other processes of this user (platform/user32/window_session.h): the handles this process has
// for them, the calls that reach them, and the side of this process that answers such calls.
//
// FindWindowW makes a handle for another process's top-level window; its values never meet those of this
// process's own windows. SendMessageW and PostMessageW carry WM_NULL, WM_COPYDATA (dwData and the bytes
// are copied over; wParam arrives as 0, since the sender's window means nothing in the receiver) and
// messages from WM_USER up (wParam and lParam as numbers); the receiver refuses other system messages with
// ERROR_ACCESS_DENIED, as their parameters point into the sender's memory. A sent message runs on the
// receiving window's own thread, through its queue, and the sender waits for its result while serving the
// messages sent to it. A window that has gone, or whose process has ended, answers 0 with
// ERROR_INVALID_WINDOW_HANDLE.

#include "platform/user32/types.h"

namespace Platform::User32 {

bool isRemoteWindow(HWND hwnd);
// A top-level window of another process by class and title (either null to match any); NULL when none.
HWND findRemoteWindow(LPCWSTR className, LPCWSTR windowName);
// The receiving procedure's result, or 0 with the last error set.
LRESULT sendRemoteMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
BOOL postRemoteMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Answered by the window's process; a window of another process does not take this one's activation.
BOOL foregroundRemoteWindow(HWND hwnd);
// The window's thread (and process) while it exists, else 0.
DWORD remoteWindowThread(HWND hwnd, DWORD* processId);

// Makes this process's top-level windows reachable from the other processes of the session; called when
// one is created. Once per process; without a usable session folder nothing happens.
void publishWindows();
// A top-level window of this process by class and title (either null to match any), for the answering side.
HWND findLocalWindow(LPCWSTR className, LPCWSTR windowName);

}  // namespace Platform::User32
