// The "Button" control: push buttons, check boxes, three-state boxes, radio buttons and group boxes. A
// click (BM_CLICK, a left button release, the space bar released) changes an automatic box or radio
// button first and then sends BN_CLICKED to the parent.
#include "platform/user32/controls.h"
#include "platform/user32/internal.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace Platform::User32 {
namespace {

// Kept per window through classState. check is the value BM_GETCHECK reports and forms the low
// bits of BM_GETSTATE.
struct ButtonState {
    WPARAM check = BST_UNCHECKED;
    bool focused = false;
};

DWORD buttonType(HWND hwnd) { return DWORD(GetWindowLongPtrW(hwnd, GWL_STYLE)) & BS_TYPEMASK; }

bool isRadio(DWORD type) { return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON; }

// The siblings from the group's first control (WS_GROUP) up to the next group's first control.
std::vector<HWND> groupOf(HWND hwnd) {
    HWND start = hwnd;
    // Walks back to the nearest sibling with WS_GROUP, the window itself included, or to the first
    // sibling when none has it. With siblings A (WS_GROUP), B, C, D (WS_GROUP), E, the group of C
    // is A, B, C and the group of D is D, E.
    while (!(GetWindowLongPtrW(start, GWL_STYLE) & WS_GROUP)) {
        HWND previous = GetWindow(start, GW_HWNDPREV);
        if (!previous)
            break;
        start = previous;
    }
    std::vector<HWND> group{start};
    for (HWND next = GetWindow(start, GW_HWNDNEXT); next && !(GetWindowLongPtrW(next, GWL_STYLE) & WS_GROUP);
         next = GetWindow(next, GW_HWNDNEXT))
        group.push_back(next);
    return group;
}

void click(HWND hwnd, ButtonState& state) {
    if (!IsWindowEnabled(hwnd))
        return;
    switch (buttonType(hwnd)) {
    case BS_AUTOCHECKBOX:
        state.check = state.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        break;
    case BS_AUTO3STATE:
        // Cycles 0, 1, 2, 0: unchecked, checked, indeterminate, then unchecked again.
        state.check = (state.check + 1) % 3;
        break;
    case BS_AUTORADIOBUTTON:
        // Siblings are unchecked through BM_SETCHECK so that each one repaints itself. Only radio
        // types are touched, so other controls in the group keep their state.
        for (HWND sibling : groupOf(hwnd)) {
            if (sibling != hwnd && isRadio(buttonType(sibling)))
                SendMessageW(sibling, BM_SETCHECK, BST_UNCHECKED, 0);
        }
        state.check = BST_CHECKED;
        break;
    }
    // Any enabled click is shown and reported whatever the type, even for push buttons and manual
    // boxes whose state did not change. A disabled button ignores the click entirely.
    showChange(hwnd);
    notifyParent(hwnd, BN_CLICKED);
}

}  // namespace

LRESULT buttonProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto window = findOwnWindow(hwnd);
    if (!window)
        return 0;
    auto& state = classState<ButtonState>(*window);
    DWORD type = buttonType(hwnd);
    switch (message) {
    case WM_GETDLGCODE:
        if (type == BS_DEFPUSHBUTTON)
            return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        if (type == BS_PUSHBUTTON)
            return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        if (isRadio(type))
            return DLGC_BUTTON | DLGC_RADIOBUTTON;
        return type == BS_GROUPBOX ? DLGC_STATIC : DLGC_BUTTON;
    case BM_GETCHECK:
        return LRESULT(state.check);
    case BM_SETCHECK:
        // Push buttons and group boxes have no check state, so BM_SETCHECK leaves them unchanged
        // and still returns 0.
        if (type != BS_PUSHBUTTON && type != BS_DEFPUSHBUTTON && type != BS_GROUPBOX) {
            state.check = wParam;
            showChange(*window);
        }
        return 0;
    case BM_GETSTATE:
        return LRESULT(state.check) | (state.focused ? BST_FOCUS : 0);
    case BM_SETSTYLE: {
        LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
        // Only the low 16 bits, where the button type lives, are replaced. The WS_ window styles
        // in the high word stay as they were.
        SetWindowLongPtrW(hwnd, GWL_STYLE, (style & ~LONG_PTR(0xFFFF)) | LONG_PTR(wParam & 0xFFFF));
        return 0;
    }
    case BM_CLICK:
    case WM_LBUTTONUP:
        click(hwnd, state);
        return 0;
    case WM_KEYUP:
        if (wParam == VK_SPACE)
            click(hwnd, state);
        return 0;
    case WM_SETFOCUS:
        state.focused = true;
        return 0;
    case WM_KILLFOCUS:
        state.focused = false;
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace Platform::User32

// Returns TRUE whenever the control exists, even if it is a push button that ignores the check.
BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    HWND button = GetDlgItem(dialog, id);
    if (!button)
        return FALSE;
    SendMessageW(button, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    HWND button = GetDlgItem(dialog, id);
    return button ? UINT(SendMessageW(button, BM_GETCHECK, 0, 0)) : 0;
}

// Ids in the range with no control are skipped, and controls outside the range are left alone.
// With first 10, last 12 and check 11, controls 10 and 12 are unchecked and 11 is checked. The
// result is TRUE only when check names an existing control in the range.
BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
    bool found = false;
    for (int id = first; id <= last; ++id) {
        if (HWND button = GetDlgItem(dialog, id)) {
            SendMessageW(button, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
            found = found || id == check;
        }
    }
    return found ? TRUE : FALSE;
}
