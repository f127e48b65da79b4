#pragma once
// The program's pictures with a per-pixel alpha channel (32-bit bitmaps of the resource module), drawn
// blended over whatever is behind them: AlphaControl holds a bitmap and its pixels; AlphaBitmap takes over
// the painting of a picture control; VantryHandoffBitmap adds the hand-off picture's caption;
// WindowlessAlphaControl paints into a rectangle of any device context. UI thread only.

#include <memory>
#include <vector>

#include "platform/gdi32/gdi32.h"
#include "platform/user32/types.h"

namespace Ulvo {

class AlphaControl {
public:
    // Loads the bitmap from the language module; a bitmap that cannot be loaded draws nothing.
    explicit AlphaControl(int bitmapId);
    virtual ~AlphaControl();
    AlphaControl(const AlphaControl&) = delete;
    AlphaControl& operator=(const AlphaControl&) = delete;

    // A memory DC holding a 32-bit bottom-up copy of the rectangle's pixels, and the bitmaps to put back.
    struct Canvas {
        HDC dc = nullptr;
        HGDIOBJ replaced = nullptr;
        HBITMAP bitmap = nullptr;
        void release();
    };
    Canvas captureBackground(HDC dc, const RECT& rect);
    // A memory DC holding the whole bitmap with each colour multiplied by its alpha (divided by 255, the
    // fraction dropped). The bitmap's pixels are read once and kept.
    Canvas makePremultipliedImage(HDC dc);

    const BITMAP& description() const { return description_; }

protected:
    // Blends the bitmap's top-left part over the rectangle of the DC, clipped to the rectangle.
    void blendInto(HDC dc, const RECT& rect);

private:
    HBITMAP bitmap_ = nullptr;
    BITMAP description_{};
    std::vector<uint32_t> pixels_;
    bool cacheMade_ = false;
};

// Paints a picture control (normally a static of style SS_BITMAP): the object replaces the window's
// procedure and keeps itself in GWLP_USERDATA until it is destroyed, which puts both back.
class AlphaBitmap : public AlphaControl {
public:
    AlphaBitmap(int bitmapId, HWND window);
    ~AlphaBitmap() override;

    // Draws the bitmap at the window's top-left corner, blended over what the window's area shows.
    void paint(HDC dc);
    HWND window() const { return window_; }

protected:
    static LRESULT procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

private:
    HWND window_;
    WNDPROC replaced_;
};

// The hand-off dialog's picture (bitmap 165) with its caption, string 196, in Arial.
class VantryHandoffBitmap : public AlphaBitmap {
public:
    explicit VantryHandoffBitmap(HWND window);
    ~VantryHandoffBitmap() override;

    void paintCaption(HDC dc);

private:
    static LRESULT procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    HWND window_;
    WNDPROC replaced_;
};

// Paints the bitmap into a rectangle of any DC (icons drawn inside list rows).
class WindowlessAlphaControl : public AlphaControl {
public:
    using AlphaControl::AlphaControl;
    void paint(HDC dc, const RECT& rect) { blendInto(dc, rect); }
};

}  // namespace Ulvo
