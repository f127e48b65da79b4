// The "Static" control: a text or a picture that never takes the focus; with SS_NOTIFY a click tells the
// parent. A picture control paints its bitmap at its top-left corner; a bitmap its dialog template named
// is loaded by the control and freed with it.
#include "platform/gdi32/gdi32.h"
#include "platform/user32/controls.h"
#include "platform/user32/internal.h"
#include "platform/user32/window.h"

namespace Platform::User32 {
namespace {

struct StaticState {
    HANDLE image = nullptr;
    HANDLE loaded = nullptr;  // the template's bitmap, the control's own

    ~StaticState() {
        if (loaded)
            DeleteObject(loaded);
    }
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
    case WM_CREATE: {
        auto create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        if ((GetWindowLongPtrW(hwnd, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP && create->lpszName &&
            IS_INTRESOURCE(create->lpszName)) {
            state.loaded = LoadImageW(create->hInstance, create->lpszName, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
            state.image = state.loaded;
        }
        return 0;
    }
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(hwnd, &paint);
        if (state.image) {
            BITMAP bitmap;
            HDC memory = CreateCompatibleDC(dc);
            HGDIOBJ replaced = SelectObject(memory, state.image);
            if (replaced && GetObjectW(state.image, sizeof bitmap, &bitmap))
                BitBlt(dc, 0, 0, bitmap.bmWidth, bitmap.bmHeight, memory, 0, 0, SRCCOPY);
            if (replaced)
                SelectObject(memory, replaced);
            DeleteDC(memory);
        }
        EndPaint(hwnd, &paint);
        return 0;
    }
    case WM_LBUTTONUP:
        if (GetWindowLongPtrW(hwnd, GWL_STYLE) & SS_NOTIFY)
            notifyParent(hwnd, STN_CLICKED);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace Platform::User32
