#pragma once
// Window classes and windows: creation and destruction with their message sequence, window data, the
// parent-child tree, text, visibility, enabling, focus and placement. A window belongs to the thread that
// created it; calls that change it from another thread fail with ERROR_WINDOW_OF_OTHER_THREAD where
// Windows refuses them too (DestroyWindow, SetFocus), and messages cross threads through the queues
// (platform/user32/message.h).

#include "platform/user32/types.h"

// Class registration. A class name is matched without regard to case; the built-in control and dialog
// classes exist from the start. ERROR_CLASS_ALREADY_EXISTS for a second class of the same name and
// instance; ERROR_INVALID_PARAMETER for a missing name or procedure.
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);
// ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while windows of the class exist.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* windowClass);
constexpr int GCLP_HICON = -14;
constexpr int GCLP_HICONSM = -34;
// The class's icons; returns the previous value.
ULONG_PTR SetClassLongPtrW(HWND hwnd, int index, LONG_PTR value);
ULONG_PTR GetClassLongPtrW(HWND hwnd, int index);

// Sends WM_NCCREATE then WM_CREATE; a procedure that refuses either (FALSE, -1) makes the call destroy
// the window and return NULL. A child's menu argument is its identifier. CW_USEDEFAULT places a
// top-level window at 0,0 with a size of 640 by 480 when no size is given.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Destroys the owned windows first, then sends WM_DESTROY to the window and to its children (parents
// before children) and WM_NCDESTROY (children before parents). Its timers and posted messages go with it.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
// Returns the previous value; 0 with ERROR_INVALID_INDEX for an index outside the window's data.
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
// Calls a procedure taken from GWLP_WNDPROC, as a subclass procedure passes messages on.
LRESULT CallWindowProcW(WNDPROC procedure, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// WM_NCCREATE and WM_SETTEXT store the text, WM_GETTEXT and WM_GETTEXTLENGTH read it, WM_CLOSE destroys
// the window; everything else gives 0.
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// The parent of a child, the owner of a pop-up window.
HWND GetParent(HWND hwnd);
HWND SetParent(HWND child, HWND newParent);
HWND GetAncestor(HWND hwnd, UINT flags);
HWND GetWindow(HWND hwnd, UINT command);
BOOL IsChild(HWND parent, HWND hwnd);
// The first child with that identifier; NULL with ERROR_CONTROL_ID_NOT_FOUND.
constexpr DWORD ERROR_CONTROL_ID_NOT_FOUND = 1421;
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND hwnd);
// A top-level window by class and title (either may be null to match any): one of this process, else one
// of another process of the same user (platform/user32/remote.h), whose handle then reaches it through
// SendMessageW, PostMessageW, SetForegroundWindow, IsWindow and GetWindowThreadProcessId.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId);

// Text through WM_SETTEXT and WM_GETTEXT, so that controls and subclasses see them.
BOOL SetWindowTextW(HWND hwnd, LPCWSTR text);
int GetWindowTextW(HWND hwnd, LPWSTR buffer, int maxCount);
int GetWindowTextLengthW(HWND hwnd);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int maxCount);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);

// Returns whether the window was visible before.
BOOL ShowWindow(HWND hwnd, int command);
// True when the window and every ancestor are visible.
BOOL IsWindowVisible(HWND hwnd);
// Returns non-zero when the window was disabled before.
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);
BOOL UpdateWindow(HWND hwnd);
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);

// Keyboard focus of the calling thread: SetFocus sends WM_KILLFOCUS to the old window and WM_SETFOCUS to
// the new one and returns the old one.
HWND SetFocus(HWND hwnd);
HWND GetFocus();
HWND GetActiveWindow();
HWND SetActiveWindow(HWND hwnd);
BOOL SetForegroundWindow(HWND hwnd);

// Placement. Without a screen there are no frames: the client area is the whole window.
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL GetClientRect(HWND hwnd, RECT* rect);
BOOL ScreenToClient(HWND hwnd, POINT* point);
BOOL ClientToScreen(HWND hwnd, POINT* point);
