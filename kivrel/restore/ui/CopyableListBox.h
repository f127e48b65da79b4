#pragma once
// Turns the owner-drawn list box of a summary dialog into a list of long texts (mostly file paths) that
// the user can read and copy: each item is drawn on one line with the middle of a path that does not fit
// replaced by "...", a tooltip shows the whole text of a cut item under the mouse, and Ctrl+C copies
// every item to the clipboard as UTF-8 lines. UI thread only.

#include <string>

#include "platform/comctl32/comctl32.h"
#include "platform/user32/types.h"

class CopyableListBox {
public:
    // Takes over the list box's procedure and keeps itself in its user data until detach.
    static CopyableListBox* attach(HWND dialog, HWND listBox);
    // Gives the list box its procedure back, destroys the tooltip and deletes the object.
    void detach();

    HWND tooltip() const { return m_tooltip; }

private:
    CopyableListBox() = default;
    ~CopyableListBox() = default;

    static LRESULT procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void drawItem(const DRAWITEMSTRUCT& item);
    void hover();
    void hideTip();
    void copyAll();
    std::wstring itemText(int index);

    HWND m_listBox = nullptr;
    HWND m_tooltip = nullptr;
    TOOLINFOW m_tool{};
    std::wstring m_tipText;
    int m_hovered = -1;
    WNDPROC m_previous = nullptr;
};
