/*
 * Builds dialog windows from parsed templates. It turns dialog units into pixels with base units
 * measured from the template's font, or fixed ones, creates each control and sends WM_INITDIALOG.
 * Modal dialogs run their own message loop until EndDialog sets the ended flag. Each dialog's base
 * units, font, modal and ended flags, result and stored default id live in its class state,
 * reached through dialogState. DefDlgProcW gives the installed dialog procedure the first turn at
 * every message. IsDialogMessageW asks the target for its WM_GETDLGCODE, then handles Tab, arrows,
 * Return, Escape and "&" letters over the tab-order list that collectControls builds.
 */
#include "platform/user32/dialog.h"

#include <algorithm>
#include <cwctype>

#include "platform/error.h"
#include "platform/gdi32/gdi32.h"
#include "platform/user32/controls.h"
#include "platform/user32/internal.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace Platform::User32 {
namespace {

// The area a centred top-level dialog is placed in when it has no owner to centre over.
constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;

struct DialogState {
    // Same as dialogBaseUnits(8): (8*6+4)/8 = 6 and (8*13+4)/8 = 13.
    POINT baseUnits{6, 13};
    HFONT font = nullptr;  // the template's font, the dialog's own
    bool modal = false;
    bool ended = false;
    INT_PTR result = 0;
    int defaultId = 0;  // 0 until DM_SETDEFID; then the first BS_DEFPUSHBUTTON is no longer looked for

    // The font is shared with every control through WM_SETFONT, so it lives as long as the
    // dialog's state.
    ~DialogState() {
        if (font)
            DeleteObject(font);
    }
};

// Null for any window whose class procedure is not dialogClassProcedure.
std::shared_ptr<DialogState> dialogState(HWND dialog) {
    auto window = findOwnWindow(dialog);
    if (!window || window->windowClass->proc != dialogClassProcedure)
        return nullptr;
    classState<DialogState>(*window);
    return std::static_pointer_cast<DialogState>(window->classState);
}

// Multiplies in 64 bits and rounds halves away from zero: mulDiv(5, 6, 4) = (30+2)/4 = 8,
// mulDiv(-5, 6, 4) = (-30-2)/4 = -8. Callers here divide by 4 or 8.
int mulDiv(int value, int numerator, int denominator) {
    long long product = (long long)value * numerator;
    return int((product + (product >= 0 ? denominator / 2 : -denominator / 2)) / denominator);
}

DWORD styleOf(HWND hwnd) { return DWORD(GetWindowLongPtrW(hwnd, GWL_STYLE)); }

bool isClass(HWND hwnd, const wchar_t* name) {
    auto window = findWindow(hwnd);
    // Class names compare without regard to case.
    return window && wcscasecmp(window->windowClass->name.c_str(), name) == 0;
}

bool isPushButton(HWND hwnd) {
    DWORD type = styleOf(hwnd) & BS_TYPEMASK;
    return isClass(hwnd, L"Button") && (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON);
}

// The control's own state: a dialog's controls take the focus while the dialog is still hidden.
bool canTakeFocus(HWND hwnd) { return (styleOf(hwnd) & (WS_VISIBLE | WS_DISABLED)) == WS_VISIBLE; }

// The controls of a dialog in tab order, descending into child dialogs that hold controls of their own.
void collectControls(HWND parent, std::vector<HWND>& out) {
    auto window = findWindow(parent);
    if (!window)
        return;
    for (HWND child : window->children) {
        // A child with WS_EX_CONTROLPARENT is not listed itself: its own controls are spliced in
        // at its place, and a hidden or disabled one adds nothing.
        if (GetWindowLongPtrW(child, GWL_EXSTYLE) & WS_EX_CONTROLPARENT) {
            if (canTakeFocus(child))
                collectControls(child, out);
        } else {
            out.push_back(child);
        }
    }
}

void focusControl(HWND control) {
    if (!control)
        return;
    // Controls that report DLGC_HASSETSEL, such as edits, get all their text selected as they take
    // the focus.
    if (SendMessageW(control, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL)
        SendMessageW(control, EM_SETSEL, 0, -1);
    SetFocus(control);
}

void sendCommand(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    // A disabled control sends nothing; a missing one still sends the command with lParam 0, so
    // IDOK and IDCANCEL work without a button.
    if (control && !IsWindowEnabled(control))
        return;
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(WORD(id), BN_CLICKED), LPARAM(control));
}

int defaultButtonId(HWND dialog) {
    LRESULT def = SendMessageW(dialog, DM_GETDEFID, 0, 0);
    // With no default button reported, IDOK stands in.
    return HIWORD(def) == DC_HASDEFID ? LOWORD(def) : IDOK;
}

// The text's "&" letter: the character after a single "&" ("&&" is a literal ampersand).
wchar_t mnemonicOf(const std::wstring& text) {
    // Stops one short of the end because a trailing "&" has no letter; in "A && &B" the first "&"
    // sees another "&", skips it, and the later one gives 'b'.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == L'&') {
            if (text[i + 1] != L'&')
                return wchar_t(std::towlower(text[i + 1]));
            ++i;
        }
    }
    return 0;
}

bool handleMnemonic(HWND dialog, wchar_t ch) {
    std::vector<HWND> controls;
    collectControls(dialog, controls);
    // Both sides are lower-cased, so Alt+B and Alt+b match "&b".
    ch = wchar_t(std::towlower(ch));
    for (size_t i = 0; i < controls.size(); ++i) {
        HWND control = controls[i];
        int length = GetWindowTextLengthW(control);
        // Room for the terminator, then trimmed to the count actually copied.
        std::wstring text(size_t(length) + 1, L'\0');
        text.resize(size_t(GetWindowTextW(control, text.data(), length + 1)));
        if (!canTakeFocus(control) || mnemonicOf(text) != ch)
            continue;
        LRESULT code = SendMessageW(control, WM_GETDLGCODE, 0, 0);
        if (code & DLGC_STATIC) {
            // A label gives its letter to the control that follows it.
            HWND next = i + 1 < controls.size() ? controls[i + 1] : nullptr;
            if (next && canTakeFocus(next))
                focusControl(next);
        } else if (code & DLGC_BUTTON) {
            // Push buttons are clicked without moving the focus; check boxes and radio buttons
            // take the focus, then are clicked.
            if (!isPushButton(control))
                focusControl(control);
            SendMessageW(control, BM_CLICK, 0, 0);
        } else {
            focusControl(control);
        }
        // The first match in tab order wins, even when a label at the end has nothing to focus.
        return true;
    }
    return false;
}

HWND createControl(HWND dialog, const Platform::DialogItemTemplate& item, HINSTANCE instance,
                   const POINT& units) {
    // An ordinal class the table does not know gives an empty class name.
    std::wstring className = item.windowClass.isOrdinal ? Platform::predefinedClassName(item.windowClass.ordinal)
                                                        : item.windowClass.text;
    // A picture control names its picture by ordinal, which the control loads from the instance.
    LPCWSTR title = item.title.isOrdinal ? MAKEINTRESOURCEW(item.title.ordinal) : item.title.text.c_str();
    const void* creationData = item.creationData.empty() ? nullptr : item.creationData.data();
    // x and width scale by units.x/4, y and height by units.y/8: with units {6,13}, x 7 becomes
    // (42+2)/4 = 11 and height 14 becomes (182+4)/8 = 23. WS_CHILD is forced, and the item id
    // travels as the HMENU.
    return CreateWindowExW(item.exStyle, className.c_str(), title, item.style | WS_CHILD,
                           mulDiv(item.x, units.x, 4), mulDiv(item.y, units.y, 8), mulDiv(item.cx, units.x, 4),
                           mulDiv(item.cy, units.y, 8), dialog, reinterpret_cast<HMENU>(uintptr_t(item.id)),
                           instance, const_cast<void*>(creationData));
}

struct TemplateBytes {
    const void* data = nullptr;
    size_t size = 0;
};

// An empty result (null data) when the resource is missing or fails to load; callers test data.
TemplateBytes findTemplate(HINSTANCE instance, LPCWSTR name) {
    HRSRC resource = FindResourceW(instance, name, RT_DIALOG);
    HGLOBAL loaded = resource ? LoadResource(instance, resource) : nullptr;
    if (!loaded)
        return {};
    return {LockResource(loaded), SizeofResource(instance, resource)};
}

}  // namespace

// The class procedure of every dialog; dialogState recognises dialogs by this address.
LRESULT dialogClassProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefDlgProcW(hwnd, message, wParam, lParam);
}

}  // namespace Platform::User32

using namespace Platform::User32;

namespace Platform {

POINT dialogBaseUnits(WORD pointSize) {
    // A point size of 0 means 8; a 9-point font gives (54+4)/8 = 7 by (117+4)/8 = 15.
    if (pointSize == 0)
        pointSize = 8;
    return POINT{LONG((pointSize * 6 + 4) / 8), LONG((pointSize * 13 + 4) / 8)};
}

int dialogFontHeight(WORD pointSize) { return MulDiv(pointSize ? pointSize : 8, 96, 72); }

POINT dialogBaseUnits(const std::wstring& face, WORD pointSize) {
    // As Windows measures a dialog font: the average width of the alphabet, rounded, and the line height.
    static const std::wstring alphabet = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE extent{};
    TextRenderer* renderer = textRendererHere();
    // Any failure, or a non-positive extent, falls back to the fixed units.
    if (!renderer || !renderer->measure(face, dialogFontHeight(pointSize), alphabet, extent) || extent.cx <= 0 ||
        extent.cy <= 0)
        return dialogBaseUnits(pointSize);
    // The alphabet holds 52 letters, so cx/26 is twice the average width and (cx/26 + 1)/2 rounds
    // it: cx 312 gives (12+1)/2 = 6.
    return POINT{(extent.cx / 26 + 1) / 2, extent.cy};
}

HWND createDialogFromTemplate(const void* data, size_t size, HINSTANCE instance, HWND parent, DLGPROC proc,
                              LPARAM param) {
    auto parsed = parseDialogTemplate(data, size);
    // A template that names a window class, by ordinal or by text, is refused like a damaged one.
    if (!parsed || (parsed->windowClass.isOrdinal || !parsed->windowClass.text.empty())) {
        // Dialogs of a private class are not used by the program.
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    const DialogTemplate& t = *parsed;
    // Without DS_SETFONT the face named here at 8 points is used.
    std::wstring face = t.style & DS_SETFONT ? t.typeface : L"MS Shell Dlg";
    WORD points = t.style & DS_SETFONT ? t.pointSize : 8;
    POINT units = dialogBaseUnits(face, points);
    int width = mulDiv(t.cx, units.x, 4), height = mulDiv(t.cy, units.y, 8);
    int x = mulDiv(t.x, units.x, 4), y = mulDiv(t.y, units.y, 8);
    // Only top-level dialogs are centred, over the parent's root window or else the fixed screen:
    // a 300-pixel-wide dialog on 1024 gets x = (1024-300)/2 = 362.
    if ((t.style & DS_CENTER) && !(t.style & WS_CHILD)) {
        RECT area{0, 0, kScreenWidth, kScreenHeight};
        if (HWND owner = parent ? GetAncestor(parent, GA_ROOT) : nullptr)
            GetWindowRect(owner, &area);
        x = area.left + (area.right - area.left - width) / 2;
        y = area.top + (area.bottom - area.top - height) / 2;
    }
    // A dialog that is a control of another dialog lends its controls to the outer one's navigation.
    DWORD exStyle = t.style & DS_CONTROL ? t.exStyle | WS_EX_CONTROLPARENT : t.exStyle;
    // Created hidden, so the controls exist and WM_INITDIALOG has run before the template's
    // WS_VISIBLE shows it.
    HWND dialog = CreateWindowExW(exStyle, L"#32770", t.title.c_str(), t.style & ~WS_VISIBLE, x, y, width,
                                  height, parent, nullptr, instance, nullptr);
    if (!dialog)
        return nullptr;
    auto state = dialogState(dialog);
    state->baseUnits = units;
    // The dialog and each of its controls draw their text in the template's font.
    state->font = CreateFontW(-dialogFontHeight(points), 0, 0, 0, t.weight, t.italic, FALSE, FALSE, t.charset, 0, 0,
                              0, 0, face.c_str());
    SendMessageW(dialog, WM_SETFONT, WPARAM(state->font), FALSE);
    // Installed after the dialog's own WM_SETFONT, so the procedure does not see that one, but
    // before any control is created.
    SetWindowLongPtrW(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
    for (const DialogItemTemplate& item : t.items) {
        HWND control = createControl(dialog, item, instance, units);
        // One control that cannot be made destroys the whole dialog.
        if (!control) {
            DestroyWindow(dialog);
            SetLastError(ERROR_INVALID_DATA);
            return nullptr;
        }
        SendMessageW(control, WM_SETFONT, WPARAM(state->font), FALSE);
    }
    HWND first = GetNextDlgTabItem(dialog, nullptr, FALSE);
    // wParam is the first tab stop; a nonzero result focuses the first tab stop as it is after the
    // procedure ran. IsWindow checks follow because the procedure may destroy the dialog.
    if (SendMessageW(dialog, WM_INITDIALOG, WPARAM(first), param) && IsWindow(dialog))
        focusControl(GetNextDlgTabItem(dialog, nullptr, FALSE));
    if (IsWindow(dialog) && (t.style & WS_VISIBLE))
        ShowWindow(dialog, SW_SHOW);
    return IsWindow(dialog) ? dialog : nullptr;
}

INT_PTR dialogBoxFromTemplate(const void* data, size_t size, HINSTANCE instance, HWND parent, DLGPROC proc,
                              LPARAM param) {
    // Taken before creation so the owner found is the one to disable and later enable.
    HWND owner = parent ? GetAncestor(parent, GA_ROOT) : nullptr;
    HWND dialog = createDialogFromTemplate(data, size, instance, parent, proc, param);
    if (!dialog)
        return -1;
    auto state = dialogState(dialog);
    state->modal = true;
    // Only an owner that was enabled is disabled, so only what this call disabled is enabled
    // again.
    bool disabledOwner = owner && IsWindowEnabled(owner);
    if (disabledOwner)
        EnableWindow(owner, FALSE);
    // A dialog that EndDialog closed during WM_INITDIALOG is never shown.
    if (!state->ended)
        ShowWindow(dialog, SW_SHOW);
    while (!state->ended && IsWindow(dialog)) {
        MSG message;
        BOOL got = GetMessageW(&message, nullptr, 0, 0);
        // WM_QUIT ends the dialog with 0 and is posted again for the caller's own loop.
        if (got == 0) {
            PostQuitMessage(int(message.wParam));
            break;
        }
        if (got == -1)
            break;
        // IsDialogMessageW dispatches everything for the dialog and its controls; other windows'
        // messages are dispatched here.
        if (!IsDialogMessageW(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    if (disabledOwner)
        EnableWindow(owner, TRUE);
    if (IsWindow(dialog))
        DestroyWindow(dialog);
    // The shared_ptr keeps the state readable after DestroyWindow.
    return state->ended ? state->result : 0;
}

}  // namespace Platform

HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param) {
    TemplateBytes t = findTemplate(instance, templateName);
    return t.data ? Platform::createDialogFromTemplate(t.data, t.size, instance, parent, proc, param) : nullptr;
}

INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param) {
    TemplateBytes t = findTemplate(instance, templateName);
    return t.data ? Platform::dialogBoxFromTemplate(t.data, t.size, instance, parent, proc, param) : -1;
}

LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(dialog, DWLP_DLGPROC));
    // Reset before every call, so a message the procedure handles without setting a result returns
    // 0.
    SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 0);
    INT_PTR handled = proc ? proc(dialog, message, wParam, lParam) : FALSE;
    // WM_INITDIALOG returns the procedure's own value, which decides whether the first control is
    // focused.
    if (message == WM_INITDIALOG)
        return handled;
    // The procedure may destroy the dialog while handling the message.
    if (handled)
        return IsWindow(dialog) ? GetWindowLongPtrW(dialog, DWLP_MSGRESULT) : 0;
    auto state = dialogState(dialog);
    switch (message) {
    // Posted, not sent: IDCANCEL arrives through the queue with its button, or 0 when there is
    // none.
    case WM_CLOSE:
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), LPARAM(GetDlgItem(dialog, IDCANCEL)));
        return 0;
    // An id stored by DM_SETDEFID wins; otherwise the first BS_DEFPUSHBUTTON in tab order; 0 when
    // there is none.
    case DM_GETDEFID: {
        if (state && state->defaultId)
            return MAKELRESULT(WORD(state->defaultId), DC_HASDEFID);
        std::vector<HWND> controls;
        collectControls(dialog, controls);
        for (HWND control : controls) {
            if (isClass(control, L"Button") && (styleOf(control) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
                return MAKELRESULT(WORD(GetDlgCtrlID(control)), DC_HASDEFID);
        }
        return 0;
    }
    case DM_SETDEFID: {
        if (!state)
            return FALSE;
        // The old default button loses its heavy border, the new one gets it.
        std::vector<HWND> controls;
        // Every push button is restyled, so after wParam 0 none keeps BS_DEFPUSHBUTTON unless one
        // has id 0.
        collectControls(dialog, controls);
        for (HWND control : controls) {
            if (isPushButton(control))
                SendMessageW(control, BM_SETSTYLE,
                             GetDlgCtrlID(control) == int(wParam) ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
        }
        // Storing 0 sends DM_GETDEFID back to searching for a BS_DEFPUSHBUTTON.
        state->defaultId = int(wParam);
        return TRUE;
    }
    }
    return DefWindowProcW(dialog, message, wParam, lParam);
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
    auto state = dialogState(dialog);
    if (!state)
        return FALSE;
    state->ended = true;
    state->result = result;
    // The posted message makes GetMessageW return, so the loop sees the ended flag; a modeless
    // dialog is only hidden and stays alive.
    if (state->modal)
        PostMessageW(dialog, WM_NULL, 0, 0);  // wakes the dialog's loop
    else
        ShowWindow(dialog, SW_HIDE);
    return TRUE;
}

BOOL IsDialogMessageW(HWND dialog, MSG* message) {
    // Messages for other windows return FALSE for the caller to dispatch; every other path returns
    // TRUE.
    if (!dialog || !message || (message->hwnd != dialog && !IsChild(dialog, message->hwnd)))
        return FALSE;
    HWND target = message->hwnd;
    // The control sees the MSG itself through lParam when deciding what it wants.
    LRESULT code = SendMessageW(target, WM_GETDLGCODE, message->wParam, reinterpret_cast<LPARAM>(message));
    switch (message->message) {
    case WM_KEYDOWN: {
        if (code & (DLGC_WANTALLKEYS | DLGC_WANTMESSAGE))
            break;
        switch (message->wParam) {
        // Shift is held when GetKeyState's high bit is set, making the result negative; tab order
        // wraps at both ends.
        case VK_TAB:
            if (code & DLGC_WANTTAB)
                break;
            focusControl(GetNextDlgTabItem(dialog, GetFocus(), GetKeyState(VK_SHIFT) < 0));
            return TRUE;
        // A focused push button of this dialog fires its own id; otherwise the default button's.
        case VK_RETURN:
            sendCommand(dialog, isPushButton(GetFocus()) && IsChild(dialog, GetFocus()) ? GetDlgCtrlID(GetFocus())
                                                                                        : defaultButtonId(dialog));
            return TRUE;
        case VK_ESCAPE:
            sendCommand(dialog, IDCANCEL);
            return TRUE;
        // Arrows move within the group and click a radio button they land on.
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN: {
            if (code & DLGC_WANTARROWS)
                break;
            bool previous = message->wParam == VK_LEFT || message->wParam == VK_UP;
            HWND next = GetNextDlgGroupItem(dialog, GetFocus(), previous);
            if (next && next != GetFocus()) {
                focusControl(next);
                if (SendMessageW(next, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON)
                    SendMessageW(next, BM_CLICK, 0, 0);
            }
            return TRUE;
        }
        }
        // Other keys fall through to be translated and dispatched below.
        break;
    }
    case WM_CHAR:
        if (code & (DLGC_WANTCHARS | DLGC_WANTMESSAGE))
            break;
        // Characters of keys the dialog itself handles, and letters of controls that do not type.
        if (message->wParam == VK_TAB || message->wParam == VK_RETURN || message->wParam == VK_ESCAPE)
            return TRUE;
        // Tab, Return and Escape characters are swallowed because their WM_KEYDOWN has already
        // acted; any other character goes to the "&" letters and is consumed even without a match.
        handleMnemonic(dialog, wchar_t(message->wParam));
        return TRUE;
    // Alt with a letter always goes to the "&" letters, whatever the control wants.
    case WM_SYSCHAR:
        handleMnemonic(dialog, wchar_t(message->wParam));
        return TRUE;
    }
    // Everything else for the dialog is dispatched here, so the caller must not dispatch it again.
    TranslateMessage(message);
    DispatchMessageW(message);
    return TRUE;
}

// Tab stops are WS_TABSTOP controls that are visible and enabled. A null or unknown control gives
// the first stop, or the last going backward, and both directions wrap.
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
    std::vector<HWND> controls;
    collectControls(dialog, controls);
    std::vector<HWND> stops;
    for (HWND c : controls) {
        if ((styleOf(c) & WS_TABSTOP) && canTakeFocus(c))
            stops.push_back(c);
    }
    if (stops.empty())
        return nullptr;
    auto it = std::find(stops.begin(), stops.end(), control);
    // With stops A, B, C and a plain label X between A and B: forward gives B, backward gives A.
    if (it == stops.end()) {
        // A control that is no tab stop itself: the next stop after it in control order.
        auto at = std::find(controls.begin(), controls.end(), control);
        if (at == controls.end())
            return previous ? stops.back() : stops.front();
        for (auto next = at + 1; next != controls.end(); ++next) {
            if (auto s = std::find(stops.begin(), stops.end(), *next); s != stops.end())
                return previous ? (s == stops.begin() ? stops.back() : *(s - 1)) : *s;
        }
        return previous ? stops.back() : stops.front();
    }
    if (previous)
        return it == stops.begin() ? stops.back() : *(it - 1);
    return it + 1 == stops.end() ? stops.front() : *(it + 1);
}

// The group is cyclic and skips controls that cannot take the focus: in [R1, R2, R3], forward from
// R3 is (2+1)%3 = 0, R1. An unknown control gives null; a group with nothing else to focus gives
// the control itself.
HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous) {
    std::vector<HWND> controls;
    collectControls(dialog, controls);
    auto it = std::find(controls.begin(), controls.end(), control);
    if (it == controls.end())
        return nullptr;
    // The group runs from a WS_GROUP control up to the next one.
    auto first = it;
    // Walks back to the nearest WS_GROUP control, or the first control.
    while (first != controls.begin() && !(styleOf(*first) & WS_GROUP))
        --first;
    // Ends before the next WS_GROUP control, which starts another group.
    auto last = it + 1;
    while (last != controls.end() && !(styleOf(*last) & WS_GROUP))
        ++last;
    std::vector<HWND> group(first, last);
    size_t index = size_t(it - first), n = group.size();
    for (size_t step = 1; step < n; ++step) {
        HWND candidate = group[previous ? (index + n - step) % n : (index + step) % n];
        if (canTakeFocus(candidate))
            return candidate;
    }
    return control;
}

BOOL MapDialogRect(HWND dialog, RECT* rect) {
    auto state = dialogState(dialog);
    // A null rect fails with the same error as a window that is no dialog.
    if (!state || !rect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // With units {6,13}, right 100 becomes (600+2)/4 = 150 and bottom 50 becomes (650+4)/8 = 81.
    POINT u = state->baseUnits;
    *rect = RECT{mulDiv(rect->left, u.x, 4), mulDiv(rect->top, u.y, 8), mulDiv(rect->right, u.x, 4),
                 mulDiv(rect->bottom, u.y, 8)};
    return TRUE;
}
