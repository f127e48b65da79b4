// The "Static" control: a text or a picture that never takes the focus; with SS_NOTIFY a click tells the
// parent.
#include "platform/user32_controls.h"
#include "platform/user32_internal.h"
#include "platform/user32_window.h"

namespace Platform::User32 {
namespace {

struct StaticState {
    HANDLE image = nullptr;
};

}  // namespace

LRESULT staticProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto window = findOwnWindow(hwnd);
    if (!window)
        return 0;
    auto& state = classState<StaticState>(*window);
    switch (message) {
    case WM_GETDLGCODE:
        return DLGC_STATIC;
    case STM_SETIMAGE: {
        HANDLE previous = state.image;
        state.image = reinterpret_cast<HANDLE>(lParam);
        return reinterpret_cast<LRESULT>(previous);
    }
    case STM_GETIMAGE:
        return reinterpret_cast<LRESULT>(state.image);
    case WM_LBUTTONUP:
        if (GetWindowLongPtrW(hwnd, GWL_STYLE) & SS_NOTIFY)
            notifyParent(hwnd, STN_CLICKED);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace Platform::User32
