/*
 * Keeps one process-wide cursor position and the set of windows waiting for WM_MOUSELEAVE, both
 * guarded by a single mutex. TrackMouseEvent adds a window to the set. SetCursorPos moves the
 * cursor, and for each tracked window that is gone or no longer under the new point, it drops the
 * window from the set and posts the leave message if the window still exists. Each request
 * therefore gives at most one WM_MOUSELEAVE.
 */
#include "platform/user32/input.h"

#include <mutex>
#include <set>

#include "platform/error.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace {

struct Mouse {
    std::mutex mutex;
    POINT position{0, 0};
    std::set<HWND> tracked;  // windows waiting for WM_MOUSELEAVE
};

Mouse& mouse() {
    static Mouse m;
    return m;
}

bool over(HWND hwnd, POINT p) {
    RECT r;
    // The right and bottom edges lie outside the window. A window whose rectangle cannot be read
    // counts as not under the point.
    return GetWindowRect(hwnd, &r) && p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

}  // namespace

BOOL GetCursorPos(POINT* point) {
    if (!point) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(mouse().mutex);
    *point = mouse().position;
    return TRUE;
}

BOOL SetCursorPos(int x, int y) {
    std::set<HWND> tracked;
    {
        std::lock_guard<std::mutex> lock(mouse().mutex);
        mouse().position = POINT{x, y};
        // The set is copied so that IsWindow and GetWindowRect run without holding the mutex.
        tracked = mouse().tracked;
    }
    for (HWND hwnd : tracked) {
        if (!IsWindow(hwnd) || !over(hwnd, POINT{x, y})) {
            std::lock_guard<std::mutex> lock(mouse().mutex);
            mouse().tracked.erase(hwnd);
            if (IsWindow(hwnd))
                PostMessageW(hwnd, WM_MOUSELEAVE, 0, 0);
        }
    }
    return TRUE;
}

BOOL TrackMouseEvent(TRACKMOUSEEVENT* request) {
    if (!request || request->cbSize != sizeof(TRACKMOUSEEVENT) || !IsWindow(request->hwndTrack)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (request->dwFlags & TME_LEAVE) {
        std::lock_guard<std::mutex> lock(mouse().mutex);
        mouse().tracked.insert(request->hwndTrack);
    }
    return TRUE;
}
