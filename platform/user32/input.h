#pragma once
// The mouse as the program asks about it: the cursor position in screen coordinates and the request to
// hear when the mouse leaves a window. Without a display the cursor is where SetCursorPos put it.

#include "platform/user32/types.h"

constexpr DWORD TME_LEAVE = 0x00000002;
struct TRACKMOUSEEVENT {
    DWORD cbSize;
    DWORD dwFlags;
    HWND hwndTrack;
    DWORD dwHoverTime;
};

BOOL GetCursorPos(POINT* point);
BOOL SetCursorPos(int x, int y);
// Posts WM_MOUSELEAVE to the window once the cursor leaves it (checked when SetCursorPos moves it).
BOOL TrackMouseEvent(TRACKMOUSEEVENT* request);
