// The "SysLink" control. Its text keeps the markup it was given; a click or Return on the control chooses
// its first link, which the parent hears as WM_NOTIFY with NM_CLICK or NM_RETURN.
#include <cwchar>

#include "platform/comctl32/comctl32.h"
#include "platform/user32/internal.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace Platform::User32 {
namespace {

void notifyLink(HWND hwnd, UINT code) {
    HWND parent = GetParent(hwnd);
    if (!parent)
        return;
    NMLINK link{};
    link.hdr = NMHDR{hwnd, UINT_PTR(GetDlgCtrlID(hwnd)), code};
    link.item.iLink = 0;
    SendMessageW(parent, WM_NOTIFY, WPARAM(GetDlgCtrlID(hwnd)), reinterpret_cast<LPARAM>(&link));
}

}  // namespace

LRESULT linkProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_GETDLGCODE: {
        auto msg = reinterpret_cast<const MSG*>(lParam);
        return msg && msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN ? DLGC_WANTMESSAGE : 0;
    }
    case WM_LBUTTONUP:
        if (IsWindowEnabled(hwnd))
            notifyLink(hwnd, NM_CLICK);
        return 0;
    case WM_KEYDOWN:
        if (wParam == VK_RETURN && IsWindowEnabled(hwnd))
            notifyLink(hwnd, NM_RETURN);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace Platform::User32
