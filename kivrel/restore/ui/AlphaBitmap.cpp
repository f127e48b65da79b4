#include "kivrel/restore/ui/AlphaBitmap.h"

#include <algorithm>

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace Ulvo {

void AlphaControl::Canvas::release() {
    if (!dc)
        return;
    SelectObject(dc, replaced);
    DeleteObject(bitmap);
    DeleteDC(dc);
    dc = nullptr;
}

AlphaControl::AlphaControl(int bitmapId) {
    bitmap_ = LoadImageW(ResourcesHelper::getModule(), MAKEINTRESOURCEW(WORD(bitmapId)), IMAGE_BITMAP, 0, 0,
                         LR_CREATEDIBSECTION);
    if (bitmap_)
        GetObjectW(bitmap_, sizeof description_, &description_);
}

AlphaControl::~AlphaControl() {
    if (bitmap_)
        DeleteObject(bitmap_);
}

namespace {

AlphaControl::Canvas canvas(HDC dc, LONG width, LONG height) {
    AlphaControl::Canvas c;
    BITMAPINFO info{};
    info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), std::max<LONG>(width, 1), std::max<LONG>(height, 1),
                                      1, 32, BI_RGB, DWORD(std::max<LONG>(width, 1) * std::max<LONG>(height, 1) * 4),
                                      0, 0, 0, 0};
    void* bits = nullptr;
    c.bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    c.dc = CreateCompatibleDC(dc);
    c.replaced = SelectObject(c.dc, c.bitmap);
    return c;
}

}  // namespace

AlphaControl::Canvas AlphaControl::captureBackground(HDC dc, const RECT& rect) {
    LONG width = rect.right - rect.left, height = rect.bottom - rect.top;
    Canvas background = canvas(dc, width, height);
    BitBlt(background.dc, 0, 0, width, height, dc, rect.left, rect.top, SRCCOPY);
    return background;
}

AlphaControl::Canvas AlphaControl::makePremultipliedImage(HDC dc) {
    LONG width = description_.bmWidth, height = description_.bmHeight;
    Canvas image = canvas(dc, width, height);
    if (!bitmap_)
        return image;
    if (!cacheMade_) {
        pixels_.resize(size_t(width) * size_t(height));
        BITMAPINFO info{};
        info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), width, height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        GetDIBits(dc, bitmap_, 0, UINT(height), pixels_.data(), &info, DIB_RGB_COLORS);
        cacheMade_ = true;
    }
    BITMAP section;
    GetObjectW(image.bitmap, sizeof section, &section);
    auto out = static_cast<uint32_t*>(section.bmBits);
    for (size_t i = 0; i < pixels_.size(); ++i) {
        uint32_t p = pixels_[i], alpha = p >> 24;
        uint32_t blue = (p & 0xFF) * alpha / 255, green = ((p >> 8) & 0xFF) * alpha / 255,
                 red = ((p >> 16) & 0xFF) * alpha / 255;
        out[i] = (alpha << 24) | (red << 16) | (green << 8) | blue;
    }
    return image;
}

void AlphaControl::blendInto(HDC dc, const RECT& rect) {
    LONG width = rect.right - rect.left, height = rect.bottom - rect.top;
    Canvas background = captureBackground(dc, rect);
    Canvas image = makePremultipliedImage(dc);
    LONG w = std::min(description_.bmWidth, width), h = std::min(description_.bmHeight, height);
    if (w > 0 && h > 0)
        AlphaBlend(background.dc, 0, 0, w, h, image.dc, 0, 0, w, h, BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
    BitBlt(dc, rect.left, rect.top, width, height, background.dc, 0, 0, SRCCOPY);
    image.release();
    background.release();
}

AlphaBitmap::AlphaBitmap(int bitmapId, HWND window) : AlphaControl(bitmapId), window_(window) {
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    replaced_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AlphaBitmap::procedure)));
}

AlphaBitmap::~AlphaBitmap() {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(replaced_));
}

void AlphaBitmap::paint(HDC dc) {
    RECT client;
    GetClientRect(window_, &client);
    blendInto(dc, client);
}

LRESULT AlphaBitmap::procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto self = reinterpret_cast<AlphaBitmap*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(hwnd, &paint);
        self->paint(dc);
        EndPaint(hwnd, &paint);
        return 0;
    }
    return CallWindowProcW(self->replaced_, hwnd, message, wParam, lParam);
}

VantryHandoffBitmap::VantryHandoffBitmap(HWND window) : AlphaBitmap(165, window), window_(window) {
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    replaced_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&VantryHandoffBitmap::procedure)));
}

VantryHandoffBitmap::~VantryHandoffBitmap() {
    // The alpha-bitmap procedure comes back first; the base then restores the original one.
    SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(replaced_));
}

void VantryHandoffBitmap::paintCaption(HDC dc) {
    wchar_t caption[512];
    LoadStringW(ResourcesHelper::getModule(), 196, caption, 512);
    int points = ResourcesHelper::getLanguage().find(L"fr") != std::wstring::npos ? 8 : 10;
    HFONT font = CreateFontW(-MulDiv(points, GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0, 0, FALSE, FALSE, FALSE, 0,
                             0, 0, ANTIALIASED_QUALITY, 0, L"Arial");
    HGDIOBJ previousFont = font ? SelectObject(dc, font) : nullptr;
    int previousMode = SetBkMode(dc, TRANSPARENT);
    COLORREF previousColor = SetTextColor(dc, 0xA76300);  // RGB(0, 99, 167)
    RECT area{110, 121, 263, 139};
    DrawTextW(dc, caption, -1, &area, DT_CENTER);
    SetTextColor(dc, previousColor);
    SetBkMode(dc, previousMode);
    if (font) {
        SelectObject(dc, previousFont);
        DeleteObject(font);
    }
}

LRESULT VantryHandoffBitmap::procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto self = reinterpret_cast<VantryHandoffBitmap*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(hwnd, &paint);
        self->paint(dc);
        self->paintCaption(dc);
        EndPaint(hwnd, &paint);
        return 0;
    }
    return CallWindowProcW(self->replaced_, hwnd, message, wParam, lParam);
}

}  // namespace Ulvo
