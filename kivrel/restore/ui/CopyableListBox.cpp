/*
 * Subclasses an owner-drawn list box. attach swaps in its own window procedure and stores the
 * object in the list box's user data. handleMessage intercepts drawing, mouse moves, mouse leave
 * and Ctrl+C, and forwards every message it does not consume to the previous procedure. drawItem
 * stores in each item's data whether its text was cut (1) or fitted (0), and hover reads that flag
 * to decide whether to show a tracking tooltip with the whole text. The object lives on the heap
 * from attach until detach deletes it.
 */
#include "kivrel/restore/ui/CopyableListBox.h"

#include <string>

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "platform/gdi32/gdi32.h"
#include "platform/user32/clipboard.h"
#include "platform/user32/controls.h"
#include "platform/user32/input.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"
#include "quarnel/string.h"

CopyableListBox* CopyableListBox::attach(HWND dialog, HWND listBox) {
    auto* self = new CopyableListBox;
    self->m_listBox = listBox;
    // -1 means no item is under the mouse.
    self->m_hovered = -1;
    SetWindowLongPtrW(listBox, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    // The old procedure is kept for forwarding messages and for detach to put back.
    self->m_previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(listBox, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CopyableListBox::procedure)));
    self->m_tooltip = CreateWindowExW(WS_EX_TOPMOST, L"tooltips_class32", nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                                      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, dialog, nullptr,
                                      ResourcesHelper::getModule(), nullptr);
    // If the tooltip cannot be created the list still draws and copies; hover only skips showing
    // the tip.
    if (self->m_tooltip) {
        TOOLINFOW& tool = self->m_tool;
        tool.cbSize = sizeof(TOOLINFOW);
        // A tracking, absolute tool is shown and moved only by explicit messages, at screen
        // coordinates, rather than following the mouse by itself.
        tool.uFlags = TTF_IDISHWND | TTF_TRACK | TTF_ABSOLUTE;
        tool.hwnd = dialog;
        tool.uId = reinterpret_cast<UINT_PTR>(listBox);
        GetClientRect(dialog, &tool.rect);
        tool.hinst = ResourcesHelper::getModule();
        // The text pointer goes into m_tipText, which hover replaces and points at again before
        // each update.
        tool.lpszText = self->m_tipText.data();
        SendMessageW(self->m_tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
    return self;
}

void CopyableListBox::detach() {
    // The user data is cleared before the procedure is restored, so a message handled in between
    // finds no object and goes to DefWindowProcW.
    SetWindowLongPtrW(m_listBox, GWLP_USERDATA, 0);
    SetWindowLongPtrW(m_listBox, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_previous));
    if (m_tooltip)
        DestroyWindow(m_tooltip);
    // The pointer attach returned must not be used after this.
    delete this;
}

LRESULT CopyableListBox::procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CopyableListBox*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    return self ? self->handleMessage(message, wParam, lParam) : DefWindowProcW(hwnd, message, wParam, lParam);
}

LRESULT CopyableListBox::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DRAWITEM:
        drawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        break;
    case WM_SETCURSOR:
        // A mouse move reported through WM_SETCURSOR is handled as hovering and returns 0 without
        // forwarding, so the previous procedure does not set the cursor for it.
        if (HIWORD(lParam) == WM_MOUSEMOVE) {
            hover();
            return 0;
        }
        break;
    case WM_MOUSELEAVE:
        hideTip();
        // Reset, so that coming back to the same item shows its tip again.
        m_hovered = -1;
        return 0;
    case WM_KEYDOWN:
        // A negative value means the high bit is set, that is, Control is down right now. The key
        // message is still forwarded afterwards.
        if (wParam == 'C' && GetAsyncKeyState(VK_CONTROL) < 0)
            copyAll();
        break;
    }
    return CallWindowProcW(m_previous, m_listBox, message, wParam, lParam);
}

std::wstring CopyableListBox::itemText(int index) {
    LRESULT length = SendMessageW(m_listBox, LB_GETTEXTLEN, WPARAM(index), 0);
    // LB_ERR (-1) for an index that does not exist gives an empty text.
    if (length < 0)
        return std::wstring();
    // One extra character for the terminator LB_GETTEXT writes; resizing to the copied count
    // removes it again.
    std::wstring text(size_t(length) + 1, L'\0');
    LRESULT copied = SendMessageW(m_listBox, LB_GETTEXT, WPARAM(index), reinterpret_cast<LPARAM>(text.data()));
    text.resize(copied < 0 ? 0 : size_t(copied));
    return text;
}

void CopyableListBox::drawItem(const DRAWITEMSTRUCT& item) {
    LRESULT count = SendMessageW(m_listBox, LB_GETCOUNT, 0, 0);
    // With an empty list, itemID is -1, which cast back becomes 4294967295, well beyond any count,
    // so nothing is drawn.
    if (count <= 0 || LRESULT(item.itemID) >= count)
        return;
    std::wstring text = itemText(int(item.itemID));
    auto dc = static_cast<HDC>(item.hDC);
    RECT rect = item.rcItem;
    DrawTextW(dc, text.c_str(), -1, &rect, DT_PATH_ELLIPSIS);
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &size);
    // For example, a text 300 pixels wide in an item 250 pixels wide counts as cut, and its data
    // becomes 1.
    bool cut = item.rcItem.right - item.rcItem.left < size.cx;
    SendMessageW(m_listBox, LB_SETITEMDATA, item.itemID, cut ? 1 : 0);
}

void CopyableListBox::hideTip() {
    if (m_tooltip)
        SendMessageW(m_tooltip, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&m_tool));
}

void CopyableListBox::hover() {
    POINT cursor;
    GetCursorPos(&cursor);
    POINT inList = cursor;
    ScreenToClient(m_listBox, &inList);
    LRESULT hit = SendMessageW(m_listBox, LB_ITEMFROMPOINT, 0, MAKELPARAM(WORD(inList.x), WORD(inList.y)));
    // A non-zero high word means the point lies outside the client area; the low word then names
    // only the nearest item, so the tip is hidden.
    if (HIWORD(hit)) {
        if (m_hovered != -1) {
            hideTip();
            m_hovered = -1;
        }
        return;
    }
    int index = LOWORD(hit);
    // Staying on the same item sends nothing, so the tooltip is not updated on every move.
    if (index == m_hovered)
        return;
    // Recorded before the check, so an item that fits is not asked about again on each move.
    m_hovered = index;
    if (SendMessageW(m_listBox, LB_GETITEMDATA, WPARAM(index), 0) != 1) {
        hideTip();
        return;
    }
    // Leave tracking is requested only when a tip is about to be shown, so WM_MOUSELEAVE can hide
    // it.
    TRACKMOUSEEVENT leave{sizeof(TRACKMOUSEEVENT), TME_LEAVE, m_listBox, 0};
    TrackMouseEvent(&leave);
    if (!m_tooltip)
        return;
    SendMessageW(m_tooltip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&m_tool));
    m_tipText = itemText(index);
    m_tool.lpszText = m_tipText.data();
    SendMessageW(m_tooltip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&m_tool));
    // Screen coordinates from GetCursorPos, which an absolute tracking tip expects.
    SendMessageW(m_tooltip, TTM_TRACKPOSITION, 0, MAKELPARAM(WORD(cursor.x), WORD(cursor.y)));
}

void CopyableListBox::copyAll() {
    std::string text;
    LRESULT count = SendMessageW(m_listBox, LB_GETCOUNT, 0, 0);
    // Every item, the last included, ends in a newline: items "a" and "b" give "a\nb\n".
    for (LRESULT i = 0; i < count; ++i)
        text += Quarnel::toUtf8(itemText(int(i))) + "\n";
    // GMEM_FIXED makes GlobalLock return the block itself; the extra byte holds the terminator.
    HGLOBAL block = GlobalAlloc(GMEM_FIXED, text.size() + 1);
    if (!block)
        return;
    auto* bytes = static_cast<char*>(GlobalLock(block));
    std::copy(text.begin(), text.end(), bytes);
    bytes[text.size()] = '\0';
    GlobalUnlock(block);
    // The clipboard owns the block once it takes it; it is closed again either way, so that other
    // programs can use it.
    bool placed = false;
    if (OpenClipboard(m_listBox)) {
        placed = EmptyClipboard() && SetClipboardData(CF_TEXT, block);
        CloseClipboard();
    }
    if (!placed)
        GlobalFree(block);
}
