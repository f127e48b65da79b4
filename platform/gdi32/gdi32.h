#pragma once
// Drawing: device contexts over 32-bit pixel surfaces, DIB sections, bitmaps from a module, copying and
// alpha blending, fonts and text. Every device context draws into memory: a memory DC into the bitmap
// selected into it, a window's DC (BeginPaint, GetDC) into the window's own surface, which the display
// shows. Pixels are 0x00RRGGBB words (blue in the lowest byte, as in a DIB), with alpha in the top byte
// where a bitmap has one.
//
// Text is measured with fixed metrics when no display measures it: each character is 7 pixels wide (a
// CJK or other wide character 13) and a line is 13 pixels high, at 96 dots per inch.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/resource.h"
#include "platform/user32/types.h"

typedef struct HDC__* HDC;
typedef void* HGDIOBJ;
typedef HGDIOBJ HBITMAP;
typedef HGDIOBJ HFONT;
typedef DWORD COLORREF;

struct SIZE {
    LONG cx;
    LONG cy;
};

struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};

struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};

struct BLENDFUNCTION {
    BYTE BlendOp;
    BYTE BlendFlags;
    BYTE SourceConstantAlpha;
    BYTE AlphaFormat;
};

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
};

constexpr DWORD BI_RGB = 0;
constexpr UINT DIB_RGB_COLORS = 0;
constexpr DWORD SRCCOPY = 0x00CC0020;
constexpr BYTE AC_SRC_OVER = 0x00;
constexpr BYTE AC_SRC_ALPHA = 0x01;
constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT LR_CREATEDIBSECTION = 0x2000;
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;
constexpr BYTE ANTIALIASED_QUALITY = 4;
constexpr UINT DT_LEFT = 0x0;
constexpr UINT DT_CENTER = 0x1;
constexpr UINT DT_RIGHT = 0x2;
constexpr UINT DT_SINGLELINE = 0x20;
constexpr UINT DT_CALCRECT = 0x400;
constexpr UINT DT_NOPREFIX = 0x800;
constexpr UINT DT_PATH_ELLIPSIS = 0x4000;

HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
// A bitmap whose pixels the caller reaches through *bits: 32 bits per pixel, BI_RGB, bottom-up for a
// positive height. ERROR_INVALID_PARAMETER for any other form.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);
// Selecting a bitmap into a memory DC returns the one it replaces (each DC starts with a 1x1 bitmap);
// a font likewise.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// Fails for an object still selected into a DC.
BOOL DeleteObject(HGDIOBJ object);
int GetObjectW(HGDIOBJ object, int size, LPVOID out);
BOOL BitBlt(HDC destination, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop);
// Premultiplied source over destination, at the same size on both sides.
BOOL AlphaBlend(HDC destination, int x, int y, int width, int height, HDC source, int sourceX, int sourceY,
                int sourceWidth, int sourceHeight, BLENDFUNCTION blend);
// Copies rows of the bitmap, as 32-bit pixels, into bits; returns the rows copied. With null bits it
// fills in the header only.
int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, LPVOID bits, BITMAPINFO* info, UINT usage);
// A 24- or 32-bit bitmap resource as a DIB section (LR_CREATEDIBSECTION); 24-bit pixels get alpha 255.
// NULL with ERROR_RESOURCE_NAME_NOT_FOUND or ERROR_INVALID_DATA.
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int width, int height, UINT flags);
int GetDeviceCaps(HDC dc, int index);
int MulDiv(int number, int numerator, int denominator);

HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                  DWORD quality, DWORD pitchAndFamily, LPCWSTR faceName);
// Solid brushes, the system's colours and its stock brush of each (never deleted), and filling.
constexpr int COLOR_WINDOW = 5;
constexpr int COLOR_WINDOWTEXT = 8;
constexpr int COLOR_BTNFACE = 15;
HBRUSH CreateSolidBrush(COLORREF color);
DWORD GetSysColor(int index);
HBRUSH GetSysColorBrush(int index);
// Clipped to the DC's surface; FALSE for a handle that is no brush.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);

// In OPAQUE mode DrawTextW fills the text's rectangle with the background colour first.
COLORREF SetBkColor(HDC dc, COLORREF color);
int SetBkMode(HDC dc, int mode);
int GetBkMode(HDC dc);
COLORREF SetTextColor(HDC dc, COLORREF color);
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, SIZE* size);
// Draws one line of text into the rectangle (every character a solid block of the text colour, without a
// display to draw glyphs); DT_PATH_ELLIPSIS replaces the middle of a path that does not fit with "...",
// keeping its last part. Returns the line height.
int DrawTextW(HDC dc, LPCWSTR text, int count, RECT* rect, UINT format);

// The module's icon group of that name (RT_GROUP_ICON); NULL with the resource look-up's error.
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
BOOL DestroyIcon(HICON icon);

// Erases the window's surface to its class's background brush, or the dialog colour without one.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint);
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC dc);

namespace Platform {

// Text of the DCs on the thread that shows the windows: measured and drawn with the display's fonts in
// place of the fixed metrics. The display sets it when it starts.
class TextRenderer {
public:
    virtual ~TextRenderer() = default;
    virtual LONG width(const std::wstring& text, LONG lineHeight) = 0;
    // Draws one line of text with its top-left corner at x, y into 0x00RRGGBB pixels (rows from the top
    // unless bottomUp), clipped to the rectangle.
    virtual void draw(uint32_t* pixels, LONG width, LONG height, bool bottomUp, const std::wstring& text, LONG x,
                      LONG y, LONG lineHeight, COLORREF color, const RECT& clip) = 0;
    // The extent of one line of text in the font of that face whose characters are height pixels high:
    // its width and the font's line height. False when the renderer cannot measure that font.
    virtual bool measure(const std::wstring& /*face*/, LONG /*height*/, const std::wstring& /*text*/, SIZE& /*extent*/) {
        return false;
    }
};
void setTextRenderer(TextRenderer* renderer);
// The renderer when the calling thread shows windows with one, else null.
TextRenderer* textRendererHere();

// The face and the pixel height a font was made with; false for a handle that is no font.
bool fontOf(HFONT font, std::wstring& face, LONG& height);

// The images of an icon that LoadIconW made, as 0xAARRGGBB rows from the top with straight alpha; empty
// for a handle that is no icon, or an icon without an image in a form this system reads.
struct IconImage {
    LONG width;
    LONG height;
    std::vector<uint32_t> pixels;
};
std::vector<IconImage> iconImages(HICON icon);

// The text DrawTextW shows for a path that must fit the width: the path itself when it fits, else its
// start, "..." and its last part ("C:\Users\...\report.txt"), as much of the start as fits.
std::wstring pathEllipsis(HDC dc, const std::wstring& path, LONG width);

// The pixels of a window's surface as its WM_PAINT left them, top row first; false without a surface.
bool windowPixels(HWND hwnd, std::vector<uint32_t>& pixels, int& width, int& height);

}  // namespace Platform
