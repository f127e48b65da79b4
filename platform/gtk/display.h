#pragma once
// Showing the windows of the user-interface thread with GTK 3. Until startDisplay succeeds the window
// system runs headless: windows, controls and dialogs behave the same, driven by messages alone.
//
// With a display, every window and control created on the calling thread from then on is a real GTK
// widget placed at its pixel position and given exactly its size (dialog units already converted, from the
// dialog font as measured here), drawing inside that rectangle only, in the font WM_SETFONT gave it (the
// Windows dialog faces become a Japanese UI font); a top-level window shows its class icon and keeps its size
// whatever its content would want. Dialogs and top-level windows are
// GTK windows, "Static" a label (a drawing area for pictures), "Button" a button, check or radio button,
// "Edit" an entry or text view, "ListBox" a tree view, "msctls_progress32" a progress bar, "SysLink" a
// label with a link, "SysListView32" and pictures a drawing area that shows what the window paints (an
// owner-drawn list asks its parent for each row). A window with its own vertical scroll bar (WS_VSCROLL)
// holds its children in a layout that clips them, with a GTK scroll bar beside it. What the program sets
// is shown; what the user does in GTK (typing, clicking, choosing a row, turning the wheel, dragging a
// scroll bar, closing the window, Return and Escape) reaches the program as the notifications and
// messages of the Windows control. The text the program draws into its DCs is drawn with Pango in the
// desktop's fonts. Waiting for messages on this thread serves GTK's events.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gdi32/gdi32.h"
#include "platform/user32/types.h"

namespace Platform {

// Starts GTK on the calling thread when a display can be opened (DISPLAY or WAYLAND_DISPLAY); false, and
// headless, otherwise. Once per process: a second call answers whether the first succeeded.
bool startDisplay();

// The pixels a shown window has on the screen, as 0xAARRGGBB rows from the top; false when the window
// is not shown on a display.
bool captureWindow(HWND hwnd, std::vector<uint32_t>& pixels, int& width, int& height);

// Where GTK shows a window (the area its widget draws over), in the client coordinates of its top-level
// window (a top-level window: its client area at 0, 0), and the size its widget would need to show all of
// its content at its width; false when the window is not shown on a display.
bool shownPlacement(HWND hwnd, RECT& placed, SIZE& wanted);
// The text a label, link or button shows (without its markup and mnemonic marks) and the key of its
// mnemonic (0 for none).
bool shownText(HWND hwnd, std::string& text, unsigned& mnemonic);
// The sizes of the icons a top-level window shows in its title bar and the task bar.
std::vector<SIZE> shownIcons(HWND hwnd);

}  // namespace Platform
