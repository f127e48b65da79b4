// The "Static" control: a text or a picture that never takes the focus; with SS_NOTIFY a click tells the
// parent. A picture control paints its bitmap at its top-left corner, blended by the bitmap's alpha over
// the dialog colour; a bitmap its dialog template named is loaded by the control and freed with it.
#include <algorithm>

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

// The picture at the top-left corner, clipped to the control and blended by its alpha over the background
// BeginPaint left (a 24-bit bitmap is opaque).
void paintPicture(HWND hwnd, HDC dc, HANDLE image) {
    BITMAP bitmap;
    RECT client;
    if (!GetObjectW(image, sizeof bitmap, &bitmap) || !GetClientRect(hwnd, &client))
        return;
    LONG width = std::min(bitmap.bmWidth, client.right), height = std::min(bitmap.bmHeight, client.bottom);
    BITMAPINFO info{};
    info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), bitmap.bmWidth, bitmap.bmHeight, 1, 32, BI_RGB, 0, 0,
                                      0, 0, 0};
    void* bits = nullptr;
    HBITMAP premultiplied = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC source = CreateCompatibleDC(dc), copy = CreateCompatibleDC(dc);
    HGDIOBJ sourceReplaced = SelectObject(source, image);
    HGDIOBJ copyReplaced = SelectObject(copy, premultiplied);
    if (premultiplied && sourceReplaced && copyReplaced) {
        BitBlt(copy, 0, 0, bitmap.bmWidth, bitmap.bmHeight, source, 0, 0, SRCCOPY);
        auto pixels = static_cast<uint32_t*>(bits);
        for (size_t i = 0; i < size_t(bitmap.bmWidth) * size_t(bitmap.bmHeight); ++i) {
            uint32_t p = pixels[i], alpha = p >> 24;
            pixels[i] = (alpha << 24) | ((p >> 16 & 0xFF) * alpha / 255) << 16 | ((p >> 8 & 0xFF) * alpha / 255) << 8 |
                        (p & 0xFF) * alpha / 255;
        }
        if (width > 0 && height > 0)
            AlphaBlend(dc, 0, 0, width, height, copy, 0, 0, width, height, BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
    }
    if (sourceReplaced)
        SelectObject(source, sourceReplaced);
    if (copyReplaced)
        SelectObject(copy, copyReplaced);
    DeleteDC(source);
    DeleteDC(copy);
    if (premultiplied)
        DeleteObject(premultiplied);
}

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
        if (state.image)
            paintPicture(hwnd, dc, state.image);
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
