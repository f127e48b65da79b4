#pragma once
// The standard scroll bars of a window (WS_VSCROLL, WS_HSCROLL): a range, a page and a position per bar,
// which the owner sets and the user moves (WM_VSCROLL, WM_HSCROLL, WM_MOUSEWHEEL reach the window), and
// the scrolling of a window's children. Owning thread only. Without a screen the bars are numbers; with
// one they are shown beside the window's children (platform/gtk/display.h).

#include "platform/user32/types.h"

typedef struct HRGN__* HRGN;

struct SCROLLINFO {
    UINT cbSize;
    UINT fMask;
    int nMin;
    int nMax;
    UINT nPage;
    int nPos;
    int nTrackPos;
};

constexpr int SB_HORZ = 0;
constexpr int SB_VERT = 1;
constexpr UINT SIF_RANGE = 0x1;
constexpr UINT SIF_PAGE = 0x2;
constexpr UINT SIF_POS = 0x4;
constexpr UINT SIF_DISABLENOSCROLL = 0x8;
constexpr UINT SIF_TRACKPOS = 0x10;
constexpr UINT SIF_ALL = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS;

// The request of WM_VSCROLL and WM_HSCROLL, in the low word of wParam (the high word carries the track
// position of SB_THUMBTRACK and SB_THUMBPOSITION).
constexpr WORD SB_LINEUP = 0;
constexpr WORD SB_LINEDOWN = 1;
constexpr WORD SB_PAGEUP = 2;
constexpr WORD SB_PAGEDOWN = 3;
constexpr WORD SB_THUMBPOSITION = 4;
constexpr WORD SB_THUMBTRACK = 5;
constexpr WORD SB_TOP = 6;
constexpr WORD SB_BOTTOM = 7;
constexpr WORD SB_ENDSCROLL = 8;
constexpr UINT WM_HSCROLL = 0x0114;
constexpr UINT WM_VSCROLL = 0x0115;
// The wheel's turn in the high word of wParam, in WHEEL_DELTA units per notch, positive away from the user.
constexpr UINT WM_MOUSEWHEEL = 0x020A;
constexpr int WHEEL_DELTA = 120;

constexpr DWORD ERROR_NO_SCROLLBARS = 1447;

// Sets the parts the mask names; the page is kept within the range's size and the position within
// min .. max - (page - 1). Returns the position.
int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL redraw);
// The parts the mask names; a bar never set reads 0 .. 100 at 0 when the window has its style, else
// FALSE with ERROR_NO_SCROLLBARS. The track position is the thumb's while the user drags it.
BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info);
// Returns the previous position.
int SetScrollPos(HWND hwnd, int bar, int position, BOOL redraw);
int GetScrollPos(HWND hwnd, int bar);

constexpr UINT SW_SCROLLCHILDREN = 0x1;
constexpr UINT SW_INVALIDATE = 0x2;
constexpr UINT SW_ERASE = 0x4;
constexpr int NULLREGION = 1;
constexpr int SIMPLEREGION = 2;
// Scrolls the window's contents by dx, dy: with SW_SCROLLCHILDREN every child window moves by as much.
// The pixels are drawn again by the next paint. SIMPLEREGION, or 0 for a window that is not there.
int ScrollWindowEx(HWND hwnd, int dx, int dy, const RECT* scroll, const RECT* clip, HRGN update, RECT* updateRect,
                   UINT flags);
// Without a rectangle the children move too.
BOOL ScrollWindow(HWND hwnd, int dx, int dy, const RECT* scroll, const RECT* clip);

namespace Platform {

// The user drags the thumb to the position: the track position is set and the window gets
// SB_THUMBTRACK, then SB_THUMBPOSITION and SB_ENDSCROLL. For the display.
void userScrolls(HWND hwnd, int bar, int position);

}  // namespace Platform
