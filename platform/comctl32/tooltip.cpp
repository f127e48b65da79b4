// The "tooltips_class32" control in tracking form: its owner registers tools, sets the tip's text, moves
// it and switches it on and off; the tip is shown (visible) exactly while tracking is on.
#include <algorithm>

#include "platform/comctl32/comctl32.h"
#include "platform/user32/internal.h"
#include "platform/user32/window.h"

namespace Platform::User32 {
namespace {

// Implements a tracking tooltip whose state lives in the window's class state: a list of tools
// keyed by owner window and id, and one text string shared by all of them. Adding or updating a
// known tool replaces that text, and TTM_GETTEXTW copies it out. TTM_TRACKACTIVATE shows or hides
// the window, and TTM_TRACKPOSITION moves it without resizing. Messages it does not handle go to
// DefWindowProcW.
struct Tool {
    HWND owner;
    UINT_PTR id;
};

struct TooltipState {
    std::vector<Tool> tools;
    std::wstring text;
};

}  // namespace

LRESULT tooltipProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto window = findOwnWindow(hwnd);
    if (!window)
        return 0;
    auto& state = classState<TooltipState>(*window);
    auto info = reinterpret_cast<const TOOLINFOW*>(lParam);
    // A null TOOLINFOW never matches, so messages without one find no tool.
    auto findTool = [&] {
        return std::find_if(state.tools.begin(), state.tools.end(),
                            [&](const Tool& t) { return info && t.owner == info->hwnd && t.id == info->uId; });
    };
    switch (message) {
    case TTM_ADDTOOLW:
        // Accepts a structure that lacks the last pointer-sized field.
        if (!info || info->cbSize < sizeof(TOOLINFOW) - sizeof(void*))
            return FALSE;
        // Adding a tool twice keeps a single entry, though its text still replaces the current
        // one.
        if (findTool() == state.tools.end())
            state.tools.push_back(Tool{info->hwnd, info->uId});
        // Integer resource ids as text are ignored and leave the current text.
        if (info->lpszText && !IS_INTRESOURCE(info->lpszText))
            state.text = info->lpszText;
        return TRUE;
    case TTM_DELTOOLW:
        if (auto it = findTool(); it != state.tools.end())
            state.tools.erase(it);
        return 0;
    case TTM_GETTOOLCOUNT:
        return LRESULT(state.tools.size());
    case TTM_UPDATETIPTEXTW:
        if (findTool() != state.tools.end())
            state.text = info->lpszText && !IS_INTRESOURCE(info->lpszText) ? info->lpszText : L"";
        return 0;
    case TTM_GETTEXTW:
        // wParam: the buffer's size in characters; the tool's text goes to its lpszText.
        if (info && info->lpszText && wParam > 0) {
            // Truncates to leave room for the terminator: text "Hello" with wParam 4 gives "Hel".
            size_t count = std::min(state.text.size(), size_t(wParam) - 1);
            std::copy_n(state.text.begin(), count, info->lpszText);
            info->lpszText[count] = 0;
        }
        return 0;
    case TTM_TRACKACTIVATE:
        // Switching on needs a registered tool; switching off always hides.
        if (wParam && (!info || findTool() == state.tools.end()))
            return 0;
        ShowWindow(hwnd, wParam ? SW_SHOW : SW_HIDE);
        return 0;
    case TTM_TRACKPOSITION: {
        RECT r;
        GetWindowRect(hwnd, &r);
        // Coordinates are signed 16-bit, so positions left of or above the origin stay negative.
        int x = short(LOWORD(lParam)), y = short(HIWORD(lParam));
        MoveWindow(hwnd, x, y, r.right - r.left, r.bottom - r.top, FALSE);
        return 0;
    }
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace Platform::User32

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* controls) {
    // Only checks the structure size; no class is registered here.
    return controls && controls->dwSize == sizeof(INITCOMMONCONTROLSEX) ? TRUE : FALSE;
}
