/*
 * Keeps each window's two scroll bars as plain numbers and delivers the user's thumb drags as
 * WM_HSCROLL or WM_VSCROLL. A window's bars are made on first need and hang off the window through
 * a shared pointer. SetScrollPos and GetScrollPos build on SetScrollInfo and GetScrollInfo.
 * SetScrollInfo re-clamps page and position on every call, so they stay within the range whatever
 * the mask names. ScrollWindowEx moves child windows and reports the whole client area for
 * repainting.
 */
#include "platform/user32/scroll.h"

#include <algorithm>

#include "platform/error.h"
#include "platform/user32/internal.h"
#include "platform/user32/message.h"

namespace Platform::User32 {
namespace {

struct ScrollBar {
    // A bar never set reads 0 .. 100, page 0, position 0.
    int min = 0;
    int max = 100;
    UINT page = 0;
    int position = 0;
    // Set only by userScrolls; the position stays where it was until the window's handler sets it.
    int trackPosition = 0;
};

struct ScrollBars {
    ScrollBar bars[2];  // SB_HORZ, SB_VERT
};

DWORD styleOf(Window& window) {
    std::lock_guard<std::mutex> lock(window.mutex);
    return window.style;
}

bool validBar(int bar) { return bar == SB_HORZ || bar == SB_VERT; }

// The window's bar, made when `make` is set; null when the window has none.
ScrollBar* barOf(Window& window, int bar, bool make) {
    if (!window.scrollBars) {
        if (!make)
            return nullptr;
        window.scrollBars = std::make_shared<ScrollBars>();
    }
    // The caller must have checked the bar with validBar, since it indexes the array directly.
    return &static_cast<ScrollBars*>(window.scrollBars.get())->bars[bar];
}

// The highest position: the last page ends at the range's end.
int lastPosition(const ScrollBar& b) {
    // Computed in 64 bits so a range near INT_MIN or INT_MAX cannot overflow. Example: 0 .. 100
    // with page 10 gives 100 - 9 = 91; page 0 gives 100; a result below min becomes min.
    int64_t last = int64_t(b.max) - std::max<int64_t>(int64_t(b.page) - 1, 0);
    return int(std::max<int64_t>(last, b.min));
}

}  // namespace
}  // namespace Platform::User32

using namespace Platform::User32;

int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL) {
    auto window = findOwnWindow(hwnd);
    if (!window || !info || !validBar(bar)) {
        if (window)
            SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ScrollBar& b = *barOf(*window, bar, true);
    if (info->fMask & SIF_RANGE) {
        b.min = info->nMin;
        // A max below min is raised to min, so the range always holds at least one position.
        b.max = std::max(info->nMin, info->nMax);
    }
    if (info->fMask & SIF_PAGE)
        b.page = info->nPage;
    // Applied even without SIF_PAGE, since a new range can be smaller than the old page: a range
    // of 0 .. 9 caps a page of 20 at 10.
    b.page = UINT(std::min<int64_t>(b.page, int64_t(b.max) - b.min + 1));
    if (info->fMask & SIF_POS)
        b.position = info->nPos;
    // Also re-run on every call; with 0 .. 9 and page 10, any position clamps to 0.
    b.position = std::clamp(b.position, b.min, lastPosition(b));
    // The bar shows or hides with its range even without a redraw; a display draws it as it stands.
    showChange(*window);
    return b.position;
}

BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info) {
    auto window = findOwnWindow(hwnd);
    if (!window)
        return FALSE;
    if (!info || !validBar(bar)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD style = styleOf(*window) & (bar == SB_VERT ? WS_VSCROLL : WS_HSCROLL);
    // A bar is made on read only when the window has that bar's style; one already set answers
    // whatever the style.
    ScrollBar* b = barOf(*window, bar, style != 0);
    if (!b) {
        SetLastError(ERROR_NO_SCROLLBARS);
        return FALSE;
    }
    if (info->fMask & SIF_RANGE) {
        info->nMin = b->min;
        info->nMax = b->max;
    }
    if (info->fMask & SIF_PAGE)
        info->nPage = b->page;
    if (info->fMask & SIF_POS)
        info->nPos = b->position;
    if (info->fMask & SIF_TRACKPOS)
        info->nTrackPos = b->trackPosition;
    return TRUE;
}

int SetScrollPos(HWND hwnd, int bar, int position, BOOL redraw) {
    SCROLLINFO info{sizeof info, SIF_POS, 0, 0, 0, 0, 0};
    if (!GetScrollInfo(hwnd, bar, &info))
        return 0;
    int previous = info.nPos;
    info.nPos = position;
    // SetScrollInfo clamps the new position, but the value returned is the one from before the
    // call.
    SetScrollInfo(hwnd, bar, &info, redraw);
    return previous;
}

int GetScrollPos(HWND hwnd, int bar) {
    SCROLLINFO info{sizeof info, SIF_POS, 0, 0, 0, 0, 0};
    return GetScrollInfo(hwnd, bar, &info) ? info.nPos : 0;
}

int ScrollWindowEx(HWND hwnd, int dx, int dy, const RECT*, const RECT*, HRGN, RECT* updateRect, UINT flags) {
    auto window = findOwnWindow(hwnd);
    if (!window)
        return 0;
    // The scroll and clip rectangles and the region are not read; only child windows move, each by
    // dx, dy.
    if (flags & SW_SCROLLCHILDREN) {
        for (HWND child : std::vector<HWND>(window->children)) {
            if (auto c = findWindow(child)) {
                c->rect = RECT{c->rect.left + dx, c->rect.top + dy, c->rect.right + dx, c->rect.bottom + dy};
                showChange(*c);
            }
        }
    }
    if (updateRect)
        *updateRect = RECT{0, 0, window->rect.right - window->rect.left, window->rect.bottom - window->rect.top};
    return SIMPLEREGION;
}

BOOL ScrollWindow(HWND hwnd, int dx, int dy, const RECT* scroll, const RECT* clip) {
    // With a scroll rectangle the children stay where they are.
    return ScrollWindowEx(hwnd, dx, dy, scroll, clip, nullptr, nullptr, scroll ? 0 : SW_SCROLLCHILDREN) != 0;
}

namespace Platform {

void userScrolls(HWND hwnd, int bar, int position) {
    auto window = findOwnWindow(hwnd);
    ScrollBar* b = window && validBar(bar) ? barOf(*window, bar, true) : nullptr;
    if (!b)
        return;
    // The track position is clamped like a position; the position itself is left for the window to
    // set on SB_THUMBPOSITION.
    b->trackPosition = std::clamp(position, b->min, lastPosition(*b));
    UINT message = bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL;
    // The high word holds 16 bits, so a position above 65535 wraps there; GetScrollInfo with
    // SIF_TRACKPOS gives the full value.
    SendMessageW(hwnd, message, MAKEWPARAM(SB_THUMBTRACK, WORD(b->trackPosition)), 0);
    SendMessageW(hwnd, message, MAKEWPARAM(SB_THUMBPOSITION, WORD(b->trackPosition)), 0);
    SendMessageW(hwnd, message, MAKEWPARAM(SB_ENDSCROLL, 0), 0);
}

}  // namespace Platform
