/*
 * Keeps GDI objects (bitmaps, fonts, icons, brushes) and device contexts in one mutex-guarded
 * table that hands out pointer-sized handles. A device context points at a Surface of 32-bit
 * pixels, and drawing calls such as FillRect, BitBlt, AlphaBlend and DrawTextW write into that
 * surface; window DCs from GetDC and BeginPaint share the window's own surface, which windowPixels
 * later copies out for display. Selecting an object into a DC raises its selectedCount, and the
 * table refuses to delete an object while that count is positive. Text is measured and drawn by a
 * registered TextRenderer on the display thread, and by fixed-width blocks on other threads or
 * without one.
 */
#include "platform/gdi32/gdi32.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/error.h"
#include "platform/user32/internal.h"
#include "platform/user32/window.h"

namespace {

using Platform::User32::Window;

// Polymorphic base so one map can hold every kind, with dynamic_pointer_cast telling the kinds
// apart.
struct GdiObject {
    virtual ~GdiObject() = default;
    // While positive, GdiTable::remove refuses the object; stock brushes start at 1 so they are
    // never freed.
    int selectedCount = 0;  // DCs that hold it
};

// Pixels of a bitmap or a window: top-down or bottom-up rows of 32-bit words.
struct Surface : GdiObject {
    // Pixels start as all zero; width and height must already be positive, as each creator checks
    // or forces.
    Surface(LONG w, LONG h, bool up) : width(w), height(h), bottomUp(up), pixels(size_t(w) * size_t(h), 0) {}

    // For a bottom-up surface row y is read from the end: with height 4, y 0 is stored row 3, at
    // index 3 * width + x.
    uint32_t& at(LONG x, LONG y) { return pixels[size_t(bottomUp ? height - 1 - y : y) * size_t(width) + size_t(x)]; }

    LONG width, height;
    bool bottomUp;
    std::vector<uint32_t> pixels;
};

// The height is used as the line height of any DC that selects this font; 13 is the default when
// none was given.
struct Font : GdiObject {
    LONG height = 13;
    std::wstring face;
};

// An icon's images, each a top-down 32-bit surface with straight alpha.
struct Icon : GdiObject {
    // Holds every image decoded from the icon group; unsupported ones are skipped, so the list may
    // be empty.
    std::vector<std::shared_ptr<Surface>> images;
};

struct Brush : GdiObject {
    explicit Brush(COLORREF c) : color(c) {}
    // A COLORREF, converted with pixelOf only when the brush is used.
    COLORREF color;
};

// Not a GdiObject and kept in its own map, so HDCs and HGDIOBJs are never found through each
// other's lookups.
struct DeviceContext {
    std::shared_ptr<Surface> surface;
    HGDIOBJ bitmap = nullptr;   // the handle selected, null for a window's surface
    HGDIOBJ font = nullptr;
    // Copied from the selected font, so later changes to the font are not seen until it is
    // selected again.
    LONG lineHeight = 13;
    COLORREF textColor = 0;
    COLORREF backgroundColor = 0x00FFFFFF;
    // OPAQUE makes DrawTextW fill the text's box with backgroundColor before drawing.
    int backgroundMode = OPAQUE;
};

// Holds all handles; every member takes the mutex, so calls from any thread are serialised.
class GdiTable {
public:
    HGDIOBJ add(std::shared_ptr<GdiObject> object) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Handles count up from 0x40004 in steps of 4 and are never reused; objects and DCs share
        // the counter, so their handles never coincide.
        HGDIOBJ handle = reinterpret_cast<HGDIOBJ>(next_ += 4);
        objects_[handle] = std::move(object);
        return handle;
    }

    // Returns a shared pointer, so the caller can keep using the object even if another thread
    // removes its handle meanwhile.
    std::shared_ptr<GdiObject> find(HGDIOBJ handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second;
    }

    // Returns false for an unknown handle or one still selected into some DC.
    bool remove(HGDIOBJ handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(handle);
        if (it == objects_.end() || it->second->selectedCount > 0)
            return false;
        objects_.erase(it);
        return true;
    }

    HDC addDc(std::shared_ptr<DeviceContext> dc) {
        std::lock_guard<std::mutex> lock(mutex_);
        HDC handle = reinterpret_cast<HDC>(next_ += 4);
        dcs_[handle] = std::move(dc);
        return handle;
    }

    std::shared_ptr<DeviceContext> findDc(HDC handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = dcs_.find(handle);
        return it == dcs_.end() ? nullptr : it->second;
    }

    // Only forgets the DC; the counts of what it selected are released by DeleteDC beforehand.
    bool removeDc(HDC handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        return dcs_.erase(handle) == 1;
    }

private:
    std::mutex mutex_;
    uintptr_t next_ = 0x40000;
    std::map<HGDIOBJ, std::shared_ptr<GdiObject>> objects_;
    std::map<HDC, std::shared_ptr<DeviceContext>> dcs_;
};

// A function-local static, constructed on first use, so other static initialisers can call in
// safely.
GdiTable& gdi() {
    static GdiTable table;
    return table;
}

// Sets ERROR_INVALID_HANDLE only on failure, leaving the last error alone otherwise.
std::shared_ptr<DeviceContext> dcOf(HDC handle) {
    auto dc = gdi().findDc(handle);
    if (!dc)
        SetLastError(ERROR_INVALID_HANDLE);
    return dc;
}

// Used for a fresh window surface and for BeginPaint when the window class has no brush.
constexpr uint32_t kDialogBackground = 0x00F0F0F0;

// A COLORREF (red in the lowest byte) as a pixel (blue in the lowest byte).
uint32_t pixelOf(COLORREF color) { return ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF); }

// The rectangle's right and bottom are exclusive and parts outside the surface are dropped, so any
// rectangle is accepted.
void fill(Surface& s, const RECT& rect, uint32_t pixel) {
    for (LONG y = std::max<LONG>(rect.top, 0); y < std::min(rect.bottom, s.height); ++y) {
        for (LONG x = std::max<LONG>(rect.left, 0); x < std::min(rect.right, s.width); ++x)
            s.at(x, y) = pixel;
    }
}

// Characters from U+1100 up count as full width, apart from the half-width forms U+FF61 to U+FFDC.
bool wide(wchar_t c) { return c >= 0x1100 && !(c >= 0xFF61 && c <= 0xFFDC); }

// A wide character is as wide as the line is high, a narrow one 7/13 of it: with lineHeight 13
// that is 13 and 7, with 20 it is 20 and 10.
LONG charWidth(const DeviceContext& dc, wchar_t c) {
    LONG unit = std::max<LONG>(1, dc.lineHeight);
    return wide(c) ? unit : std::max<LONG>(1, unit * 7 / 13);
}

// Set through Platform::setTextRenderer; atomic because drawing threads read it while it may be
// set.
std::atomic<Platform::TextRenderer*> textRenderer{nullptr};

// The display's renderer on the thread that shows the windows, else null.
Platform::TextRenderer* rendererHere() {
    return Platform::User32::threadDisplay() ? textRenderer.load() : nullptr;
}

// The renderer and the block fallback can give different widths for one string, so measurements
// match only drawing done on the same thread.
LONG textWidth(const DeviceContext& dc, const std::wstring& text) {
    if (auto renderer = rendererHere())
        return renderer->width(text, dc.lineHeight);
    LONG width = 0;
    for (wchar_t c : text)
        width += charWidth(dc, c);
    return width;
}

// Returns null for a window not owned by this process; GetDC and BeginPaint pass that on.
HDC windowDc(HWND hwnd) {
    auto window = Platform::User32::findOwnWindow(hwnd);
    if (!window)
        return nullptr;
    RECT client;
    GetClientRect(hwnd, &client);
    auto surface = std::static_pointer_cast<Surface>(window->surface);
    // The existing surface is reused while its size matches the client area, so earlier drawing
    // persists across DCs.
    if (!surface || surface->width != client.right || surface->height != client.bottom) {
        // A client area of zero width or height still gets a 1x1 surface; such a surface then
        // never matches and is recreated each call.
        surface = std::make_shared<Surface>(std::max<LONG>(client.right, 1), std::max<LONG>(client.bottom, 1), false);
        std::fill(surface->pixels.begin(), surface->pixels.end(), kDialogBackground);
        window->surface = surface;
    }
    auto dc = std::make_shared<DeviceContext>();
    // bitmap stays null, which is how SelectObject recognises a window DC and refuses to replace
    // its surface.
    dc->surface = surface;
    return gdi().addDc(dc);
}

// True only when the whole rectangle lies within the surface; negative sizes fail.
bool inside(const Surface& s, int x, int y, int width, int height) {
    return x >= 0 && y >= 0 && width >= 0 && height >= 0 && x + width <= s.width && y + height <= s.height;
}

}  // namespace

// The argument is ignored; every memory DC starts with its own 1x1 bitmap selected, added to the
// table so SelectObject can hand back its handle.
HDC CreateCompatibleDC(HDC) {
    auto dc = std::make_shared<DeviceContext>();
    auto initial = std::make_shared<Surface>(1, 1, false);
    // Counted as selected from the start, so it cannot be deleted while the DC holds it.
    initial->selectedCount = 1;
    dc->bitmap = gdi().add(initial);
    dc->surface = initial;
    return gdi().addDc(dc);
}

// Releases the counts of the selected surface and font, so they may be deleted afterwards.
BOOL DeleteDC(HDC handle) {
    auto dc = dcOf(handle);
    if (!dc)
        return FALSE;
    if (dc->surface)
        --dc->surface->selectedCount;
    if (auto font = dc->font ? gdi().find(dc->font) : nullptr)
        --font->selectedCount;
    // The 1x1 bitmap a memory DC starts with goes with it when still selected.
    if (dc->bitmap && dc->surface && dc->surface->width == 1 && dc->surface->selectedCount == 0)
        gdi().remove(dc->bitmap);
    // Fails with FALSE if another thread removed the DC meanwhile.
    return gdi().removeDc(handle) ? TRUE : FALSE;
}

// Only a 32-bit BI_RGB section in plain memory is supported; a negative biHeight makes a top-down
// surface, a positive one bottom-up.
HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD) {
    if (!info || usage != DIB_RGB_COLORS || section || info->bmiHeader.biBitCount != 32 ||
        info->bmiHeader.biCompression != BI_RGB || info->bmiHeader.biWidth <= 0 || info->bmiHeader.biHeight == 0 ||
        int64_t(info->bmiHeader.biWidth) * std::abs(int64_t(info->bmiHeader.biHeight)) > (1 << 26)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto surface = std::make_shared<Surface>(info->bmiHeader.biWidth, std::abs(info->bmiHeader.biHeight),
                                             info->bmiHeader.biHeight > 0);
    // The pointer targets the surface's own pixel vector, which never reallocates, so writes
    // through it appear in later blits while the bitmap lives.
    if (bits)
        *bits = surface->pixels.data();
    return gdi().add(surface);
}

// Returns the previously selected bitmap or font handle of the same kind, or null on failure; the
// previous font is null before any font was selected.
HGDIOBJ SelectObject(HDC handle, HGDIOBJ object) {
    auto dc = dcOf(handle);
    auto found = object ? gdi().find(object) : nullptr;
    if (!dc || !found)
        return nullptr;
    if (auto surface = std::dynamic_pointer_cast<Surface>(found)) {
        // Reselecting a DC's current bitmap is allowed: its count goes down and up again
        // unchanged.
        if (!dc->bitmap || (surface->selectedCount > 0 && object != dc->bitmap))
            return nullptr;  // a window DC keeps its surface; a bitmap lives in one DC at a time
        HGDIOBJ previous = dc->bitmap;
        --dc->surface->selectedCount;
        ++surface->selectedCount;
        dc->surface = surface;
        dc->bitmap = object;
        return previous;
    }
    auto font = std::static_pointer_cast<Font>(found);
    HGDIOBJ previous = dc->font;
    if (auto old = previous ? gdi().find(previous) : nullptr)
        --old->selectedCount;
    ++font->selectedCount;
    dc->font = object;
    // Text measured or drawn on this DC now uses the font's height as both line height and width
    // unit.
    dc->lineHeight = font->height;
    return previous;
}

// Fails for null, unknown and still-selected objects.
BOOL DeleteObject(HGDIOBJ object) { return object && gdi().remove(object) ? TRUE : FALSE; }

// Answers only for bitmaps; fonts, brushes and icons give 0.
int GetObjectW(HGDIOBJ object, int size, LPVOID out) {
    auto surface = std::dynamic_pointer_cast<Surface>(gdi().find(object));
    if (!surface || !out || size < int(sizeof(BITMAP)))
        return 0;
    // Stride is width * 4 because every surface holds one 32-bit word per pixel with no padding.
    BITMAP description{0, surface->width, surface->height, surface->width * 4, 1, 32, surface->pixels.data()};
    std::memcpy(out, &description, sizeof description);
    return int(sizeof description);
}

// Only SRCCOPY is accepted; pixels falling outside either surface are skipped one by one rather
// than failing the call.
BOOL BitBlt(HDC destination, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop) {
    auto to = dcOf(destination), from = dcOf(source);
    if (!to || !from || rop != SRCCOPY)
        return FALSE;
    // Source and destination may be the same DC; pixels are copied in increasing row and column
    // order.
    Surface &d = *to->surface, &s = *from->surface;
    // Clipped to both surfaces.
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            int dx = x + col, dy = y + row, sx = sourceX + col, sy = sourceY + row;
            if (dx >= 0 && dy >= 0 && dx < d.width && dy < d.height && sx >= 0 && sy >= 0 && sx < s.width &&
                sy < s.height)
                d.at(dx, dy) = s.at(sx, sy);
        }
    }
    return TRUE;
}

// No stretching: sizes must match and both rectangles must lie wholly inside their surfaces, or
// the call fails.
BOOL AlphaBlend(HDC destination, int x, int y, int width, int height, HDC source, int sourceX, int sourceY,
                int sourceWidth, int sourceHeight, BLENDFUNCTION blend) {
    auto to = dcOf(destination), from = dcOf(source);
    if (!to || !from)
        return FALSE;
    Surface &d = *to->surface, &s = *from->surface;
    if (width != sourceWidth || height != sourceHeight || blend.BlendOp != AC_SRC_OVER ||
        !inside(s, sourceX, sourceY, sourceWidth, sourceHeight) || !inside(d, x, y, width, height)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint32_t constant = blend.SourceConstantAlpha;
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            uint32_t src = s.at(sourceX + col, sourceY + row);
            uint32_t& dst = d.at(x + col, y + row);
            // Without AC_SRC_ALPHA the source counts as opaque before the constant alpha is
            // applied.
            uint32_t alpha = blend.AlphaFormat & AC_SRC_ALPHA ? src >> 24 : 255;
            // Rounded to nearest: with constant 128 and an opaque source, alpha becomes (255 * 128
            // + 127) / 255 = 128.
            alpha = (alpha * constant + 127) / 255;
            uint32_t out = 0;
            for (int shift = 0; shift < 32; shift += 8) {
                uint32_t sc = (src >> shift) & 0xFF;
                if (shift == 24)
                    sc = blend.AlphaFormat & AC_SRC_ALPHA ? sc : 255;
                // Source channels are scaled by the constant alpha only, so with AC_SRC_ALPHA they
                // are taken as already multiplied by their own alpha.
                sc = (sc * constant + 127) / 255;
                uint32_t dc = (dst >> shift) & 0xFF;
                // The destination keeps (255 - alpha)/255 of itself; with alpha 128 and constant
                // 128 a 255 source channel over black gives 128, and sums are capped at 255.
                out |= std::min<uint32_t>(255, sc + (dc * (255 - alpha) + 127) / 255) << shift;
            }
            dst = out;
        }
    }
    return TRUE;
}

// The DC argument is ignored. With bits null it only describes the bitmap and returns 1; otherwise
// it copies rows and returns how many.
int GetDIBits(HDC, HBITMAP bitmap, UINT start, UINT lines, LPVOID bits, BITMAPINFO* info, UINT usage) {
    auto surface = std::dynamic_pointer_cast<Surface>(gdi().find(bitmap));
    if (!surface || !info || usage != DIB_RGB_COLORS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    BITMAPINFOHEADER& h = info->bmiHeader;
    if (!bits) {
        // Reports a positive height, so a caller reusing the header asks for bottom-up rows.
        h = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), surface->width, surface->height, 1, 32, BI_RGB,
                             DWORD(surface->width * surface->height * 4), 0, 0, 0, 0};
        return 1;
    }
    // Only 32-bit BI_RGB requests of the bitmap's exact width are served; the height is read only
    // for its sign.
    if (h.biBitCount != 32 || h.biCompression != BI_RGB || h.biWidth != surface->width) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Rows counted from the bottom for a bottom-up request, from the top otherwise.
    bool bottomUp = h.biHeight > 0;
    UINT rows = std::min<UINT>(lines, start < UINT(surface->height) ? UINT(surface->height) - start : 0);
    auto out = static_cast<uint32_t*>(bits);
    for (UINT i = 0; i < rows; ++i) {
        // For a bottom-up request with height 10, output row 0 at start 8 is surface row 1, since
        // row 0 is the top.
        LONG y = bottomUp ? surface->height - 1 - LONG(start + i) : LONG(start + i);
        for (LONG x = 0; x < surface->width; ++x)
            out[size_t(i) * size_t(surface->width) + size_t(x)] = surface->at(x, y);
    }
    return int(rows);
}

// Loads only bitmap resources; the size and flag arguments are ignored, so no scaling takes place.
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int, int, UINT) {
    if (type != IMAGE_BITMAP) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HRSRC resource = FindResourceW(instance, name, RT_BITMAP);
    HGLOBAL loaded = resource ? LoadResource(instance, resource) : nullptr;
    if (!loaded)
        return nullptr;
    auto data = static_cast<const BYTE*>(LockResource(loaded));
    // Both checks below rely on this size, so the header and every pixel row must lie within the
    // resource's bytes.
    size_t size = SizeofResource(instance, resource);
    BITMAPINFOHEADER h;
    if (size < sizeof h) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    std::memcpy(&h, data, sizeof h);
    int64_t width = h.biWidth, height = std::abs(int64_t(h.biHeight));
    // Rows are padded to 4 bytes: a width of 3 at 24 bits is 9 bytes, rounded up to 12.
    size_t stride = (size_t(width) * h.biBitCount / 8 + 3) & ~size_t(3);
    // Skips the header and any colour table of biClrUsed four-byte entries to reach the pixels.
    size_t offset = size_t(h.biSize) + size_t(h.biClrUsed) * 4;
    if (h.biSize < sizeof h || (h.biBitCount != 24 && h.biBitCount != 32) || h.biCompression != BI_RGB ||
        width <= 0 || height <= 0 || width * height > (1 << 26) || offset > size ||
        (size - offset) / stride < size_t(height)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    // Rows are kept in file order, and the surface's bottom-up flag follows biHeight so that at()
    // maps coordinates correctly.
    auto surface = std::make_shared<Surface>(LONG(width), LONG(height), h.biHeight > 0);
    for (int64_t row = 0; row < height; ++row) {
        const BYTE* in = data + offset + size_t(row) * stride;
        for (int64_t x = 0; x < width; ++x) {
            const BYTE* p = in + x * (h.biBitCount / 8);
            // 24-bit pixels become opaque; a 32-bit pixel keeps its fourth byte as alpha.
            uint32_t alpha = h.biBitCount == 32 ? p[3] : 255;
            surface->pixels[size_t(row) * size_t(width) + size_t(x)] =
                (alpha << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
        }
    }
    return gdi().add(surface);
}

// Every DC reports 96 dots per inch and 0 for any other query.
int GetDeviceCaps(HDC, int index) { return index == LOGPIXELSX || index == LOGPIXELSY ? 96 : 0; }

// Returns -1 for a zero denominator or a result outside the int range; the product is held in 64
// bits so it cannot overflow first.
int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0)
        return -1;
    int64_t product = int64_t(number) * numerator;
    // Half the divisor is added before truncating, so a positive result rounds to nearest:
    // MulDiv(3, 1, 2) gives (3 + 1) / 2 = 2.
    int64_t half = std::abs(int64_t(denominator)) / 2;
    int64_t result = (product >= 0) == (denominator > 0) ? (product + (product >= 0 ? half : -half)) / denominator
                                                         : (product - (product >= 0 ? half : -half)) / denominator;
    return result > INT32_MAX || result < INT32_MIN ? -1 : int(result);
}

// Only the height and face are kept; width, weight and the other attributes are ignored.
HFONT CreateFontW(int height, int, int, int, int, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                  LPCWSTR face) {
    auto font = std::make_shared<Font>();
    // A negative height is the character height; a positive one the cell height.
    font->height = height == 0 ? 13 : std::abs(height);
    font->face = face ? face : L"";
    return gdi().add(font);
}

// A plain table object with count 0, so DeleteObject frees it unless it is in use.
HBRUSH CreateSolidBrush(COLORREF color) { return gdi().add(std::make_shared<Brush>(color)); }

// Indexes other than the three handled give black.
DWORD GetSysColor(int index) {
    switch (index) {
    case COLOR_WINDOW:
        return 0x00FFFFFF;
    case COLOR_WINDOWTEXT:
        return 0;
    case COLOR_BTNFACE:
        return 0x00F0F0F0;
    }
    return 0;
}

// One brush per index, made on first request and returned by every later call; the mutex keeps two
// threads from making two.
HBRUSH GetSysColorBrush(int index) {
    static std::mutex mutex;
    static std::map<int, HBRUSH> stock;
    std::lock_guard<std::mutex> lock(mutex);
    HBRUSH& brush = stock[index];
    if (!brush) {
        auto object = std::make_shared<Brush>(GetSysColor(index));
        object->selectedCount = 1;  // a stock object stays
        brush = gdi().add(object);
    }
    return brush;
}

// Returns FALSE for an unknown DC, a missing rectangle or a handle that is not a brush.
int FillRect(HDC handle, const RECT* rect, HBRUSH brush) {
    auto dc = dcOf(handle);
    auto b = std::dynamic_pointer_cast<Brush>(gdi().find(brush));
    if (!dc || !rect || !b)
        return FALSE;
    fill(*dc->surface, *rect, pixelOf(b->color));
    return TRUE;
}

COLORREF SetBkColor(HDC handle, COLORREF color) {
    auto dc = dcOf(handle);
    if (!dc)
        return 0xFFFFFFFF;
    COLORREF previous = dc->backgroundColor;
    dc->backgroundColor = color;
    return previous;
}

int SetBkMode(HDC handle, int mode) {
    auto dc = dcOf(handle);
    if (!dc)
        return 0;
    int previous = dc->backgroundMode;
    dc->backgroundMode = mode;
    return previous;
}

int GetBkMode(HDC handle) {
    auto dc = dcOf(handle);
    return dc ? dc->backgroundMode : 0;
}

COLORREF SetTextColor(HDC handle, COLORREF color) {
    auto dc = dcOf(handle);
    if (!dc)
        return 0xFFFFFFFF;
    COLORREF previous = dc->textColor;
    dc->textColor = color;
    return previous;
}

// count is taken literally, with no -1 meaning a null-terminated string; the height reported is
// the DC's line height.
BOOL GetTextExtentPoint32W(HDC handle, LPCWSTR text, int count, SIZE* size) {
    auto dc = dcOf(handle);
    if (!dc || !size || (count > 0 && !text) || count < 0)
        return FALSE;
    *size = SIZE{textWidth(*dc, std::wstring(text ? text : L"", size_t(count))), dc->lineHeight};
    return TRUE;
}

// Draws one line only; a negative count means the text is null-terminated, and the result is the
// line height or 0 on failure.
int DrawTextW(HDC handle, LPCWSTR text, int count, RECT* rect, UINT format) {
    auto dc = dcOf(handle);
    if (!dc || !rect || !text)
        return 0;
    std::wstring line = count < 0 ? std::wstring(text) : std::wstring(text, size_t(count));
    if (format & DT_PATH_ELLIPSIS)
        line = Platform::pathEllipsis(handle, line, rect->right - rect->left);
    LONG width = textWidth(*dc, line);
    // Measures without drawing, widening or narrowing the rectangle to the text and one line.
    if (format & DT_CALCRECT) {
        rect->right = rect->left + width;
        rect->bottom = rect->top + dc->lineHeight;
        return dc->lineHeight;
    }
    // Centring can put x left of the rectangle when the text is wider than it; drawing then clips
    // at the left edge.
    LONG x = format & DT_CENTER ? rect->left + (rect->right - rect->left - width) / 2
             : format & DT_RIGHT ? rect->right - width
                                 : rect->left;
    Surface& s = *dc->surface;
    if (dc->backgroundMode == OPAQUE) {
        // The background covers only the part of the text's box inside the rectangle, one line
        // high.
        RECT behind{std::max(x, rect->left), rect->top, std::min(x + width, rect->right),
                    std::min(rect->top + dc->lineHeight, rect->bottom)};
        fill(s, behind, pixelOf(dc->backgroundColor));
    }
    // A renderer gets the rectangle as well and must do its own clipping within it.
    if (auto renderer = rendererHere()) {
        renderer->draw(s.pixels.data(), s.width, s.height, s.bottomUp, line, x, rect->top, dc->lineHeight,
                       dc->textColor, *rect);
        return dc->lineHeight;
    }
    // Each character a block of the text colour; the rectangle clips.
    uint32_t color = pixelOf(dc->textColor);
    // Each non-space character is drawn as a block inset 1 pixel on each side and 2 pixels top and
    // bottom, clipped to the rectangle and the surface.
    for (wchar_t c : line) {
        LONG w = charWidth(*dc, c);
        if (c != L' ') {
            for (LONG py = rect->top + 2; py < rect->top + dc->lineHeight - 2 && py < rect->bottom; ++py) {
                for (LONG px = x + 1; px < x + w - 1 && px < rect->right; ++px) {
                    if (px >= rect->left && px >= 0 && py >= 0 && px < s.width && py < s.height)
                        s.at(px, py) = color;
                }
            }
        }
        x += w;
    }
    return dc->lineHeight;
}

namespace {

// One image of an icon resource: a DIB of twice the icon's height (the colours, then the 1-bit mask), in
// 32 bits with alpha or 24 bits with the mask giving transparency. Images in other forms are skipped.
std::shared_ptr<Surface> iconImage(const BYTE* data, size_t size) {
    // Each check below precedes the reads it guards; images over 1024 pixels a side are refused.
    BITMAPINFOHEADER h;
    if (size < sizeof h)
        return nullptr;
    std::memcpy(&h, data, sizeof h);
    // biHeight covers the colours and the mask together, hence half of it is the image height.
    int64_t width = h.biWidth, height = int64_t(h.biHeight) / 2;
    if (h.biSize < sizeof h || (h.biBitCount != 24 && h.biBitCount != 32) || h.biCompression != BI_RGB ||
        width <= 0 || height <= 0 || width > 1024 || height > 1024)
        return nullptr;
    size_t stride = (size_t(width) * h.biBitCount / 8 + 3) & ~size_t(3);
    // Mask rows are one bit per pixel padded to 4 bytes: a width of 16 needs 2 bytes, padded to 4.
    size_t maskStride = (size_t(width + 31) / 32) * 4;
    size_t offset = h.biSize;
    if (offset > size || (size - offset) / stride < size_t(height))
        return nullptr;
    // A mask is used only if all its rows fit after the colour rows; without one, 24-bit images
    // come out fully opaque.
    bool haveMask = size - offset - stride * size_t(height) >= maskStride * size_t(height);
    auto image = std::make_shared<Surface>(LONG(width), LONG(height), false);
    for (int64_t row = 0; row < height; ++row) {
        // Resource rows run bottom-up, so file row height - 1 - row becomes image row row in the
        // top-down surface.
        const BYTE* in = data + offset + size_t(height - 1 - row) * stride;
        const BYTE* mask = data + offset + stride * size_t(height) + size_t(height - 1 - row) * maskStride;
        for (int64_t x = 0; x < width; ++x) {
            const BYTE* p = in + x * (h.biBitCount / 8);
            bool masked = haveMask && (mask[x / 8] & (0x80 >> (x % 8)));
            // A 32-bit image's own alpha wins over the mask; for 24 bits a set mask bit makes the
            // pixel transparent.
            uint32_t alpha = h.biBitCount == 32 ? p[3] : masked ? 0 : 255;
            image->pixels[size_t(row) * size_t(width) + size_t(x)] =
                (alpha << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
        }
    }
    return image;
}

}  // namespace

HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
    HRSRC group = FindResourceW(instance, name, RT_GROUP_ICON);
    HGLOBAL loaded = group ? LoadResource(instance, group) : nullptr;
    if (!loaded)
        return nullptr;
    // The group: a 6-byte header with the count, then 14-byte entries naming each image's RT_ICON id.
    auto directory = static_cast<const BYTE*>(LockResource(loaded));
    size_t size = SizeofResource(instance, group);
    auto icon = std::make_shared<Icon>();
    // The count is read little-endian from bytes 4 and 5; a directory shorter than 6 bytes means
    // no images.
    WORD count = size >= 6 ? WORD(directory[4] | directory[5] << 8) : 0;
    // Stops early at any entry that would run past the directory's end, whatever the count says.
    for (size_t i = 0; i < count && 6 + (i + 1) * 14 <= size; ++i) {
        const BYTE* entry = directory + 6 + i * 14;
        // The last two bytes of an entry, little-endian, are the id of its RT_ICON resource.
        WORD id = WORD(entry[12] | entry[13] << 8);
        HRSRC resource = FindResourceW(instance, MAKEINTRESOURCEW(id), RT_ICON);
        HGLOBAL bytes = resource ? LoadResource(instance, resource) : nullptr;
        if (auto image = bytes ? iconImage(static_cast<const BYTE*>(LockResource(bytes)),
                                           SizeofResource(instance, resource))
                               : nullptr)
            icon->images.push_back(image);
    }
    // The icon is added even with no decodable images, so a non-null handle does not promise any
    // image.
    return gdi().add(icon);
}

// Icons are ordinary table objects, so this fails only as DeleteObject does.
BOOL DestroyIcon(HICON icon) { return DeleteObject(icon); }

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint) {
    HDC dc = windowDc(hwnd);
    if (dc) {
        // The background is erased first, with the class's brush or else the dialog's colour, so that
        // what a paint blends over is never its own earlier result.
        auto window = Platform::User32::findOwnWindow(hwnd);
        // The class brush is looked up by handle, so a background that is not a brush from this
        // table falls back to the dialog colour.
        auto brush = window ? std::dynamic_pointer_cast<Brush>(gdi().find(window->windowClass->background)) : nullptr;
        auto& surface = *dcOf(dc)->surface;
        std::fill(surface.pixels.begin(), surface.pixels.end(), brush ? pixelOf(brush->color) : kDialogBackground);
    }
    // A null paint pointer still returns the DC; the caller then releases it with ReleaseDC rather
    // than EndPaint.
    if (dc && paint) {
        *paint = PAINTSTRUCT{};
        paint->hdc = dc;
        paint->fErase = FALSE;  // done here
        // The whole client area is always reported as needing paint.
        GetClientRect(hwnd, &paint->rcPaint);
    }
    return dc;
}

// DeleteDC's BOOL is converted to the bool here, so EndPaint returns TRUE or FALSE.
BOOL EndPaint(HWND, const PAINTSTRUCT* paint) { return paint && DeleteDC(paint->hdc); }

// Each call makes a new DC on the window's surface; every one needs its own ReleaseDC.
HDC GetDC(HWND hwnd) { return windowDc(hwnd); }

// The window argument is not checked against the DC.
int ReleaseDC(HWND, HDC dc) { return DeleteDC(dc) ? 1 : 0; }

namespace Platform {

// Returns the path unchanged when it already fits or the DC is unknown; otherwise it keeps the
// last component, with its separator, and as much of the start as fits.
std::wstring pathEllipsis(HDC handle, const std::wstring& path, LONG width) {
    auto dc = dcOf(handle);
    if (!dc || textWidth(*dc, path) <= width)
        return path;
    size_t slash = path.find_last_of(L"\\/");
    // For "C:\dir\file.txt" last is "\file.txt" and head is "C:\dir"; without a separator the
    // whole path is the last part and head is empty.
    std::wstring last = slash == std::wstring::npos ? path : path.substr(slash);
    std::wstring head = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
    // As much of the start as fits before "..." and the last part.
    while (!head.empty() && textWidth(*dc, head + L"..." + last) > width)
        head.pop_back();
    // If even "..." and the last part are too wide, the result is still wider than width.
    return head + L"..." + last;
}

void setTextRenderer(TextRenderer* renderer) { textRenderer = renderer; }

// Lets other code measure with the same renderer that DrawTextW would use on this thread.
TextRenderer* textRendererHere() { return rendererHere(); }

// Leaves face and height untouched when the handle is not a font.
bool fontOf(HFONT handle, std::wstring& face, LONG& height) {
    auto font = std::dynamic_pointer_cast<Font>(gdi().find(handle));
    if (!font)
        return false;
    face = font->face;
    height = font->height;
    return true;
}

// Copies each image's pixels, so the caller's data stays valid after DestroyIcon; an unknown
// handle gives an empty list.
std::vector<IconImage> iconImages(HICON handle) {
    std::vector<IconImage> out;
    if (auto icon = std::dynamic_pointer_cast<Icon>(gdi().find(handle))) {
        for (const auto& image : icon->images)
            out.push_back(IconImage{image->width, image->height, image->pixels});
    }
    return out;
}

// Copies the window's most recent surface; false means the window has never had a DC or is
// unknown.
bool windowPixels(HWND hwnd, std::vector<uint32_t>& pixels, int& width, int& height) {
    auto window = User32::findWindow(hwnd);
    auto surface = window ? std::static_pointer_cast<Surface>(window->surface) : nullptr;
    if (!surface)
        return false;
    width = surface->width;
    height = surface->height;
    pixels.assign(surface->pixels.begin(), surface->pixels.end());
    return true;
}

}  // namespace Platform
