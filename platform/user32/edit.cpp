// The "Edit" control: one line or several of text with a selection. Typed characters (WM_CHAR) replace
// the selection; every change of the text tells the parent with EN_CHANGE. A single-line edit takes no
// line breaks; a multi-line one takes Return only with ES_WANTRETURN.
#include <algorithm>
#include <climits>

#include "platform/user32/controls.h"
#include "platform/user32/internal.h"
#include "platform/user32/window.h"

namespace Platform::User32 {
namespace {

struct EditState {
    size_t selStart = 0;
    size_t selEnd = 0;
    size_t limit = 30000;
};

DWORD styleOf(HWND hwnd) { return DWORD(GetWindowLongPtrW(hwnd, GWL_STYLE)); }

// Replaces the selection; false when the limit left no room for the whole insertion.
bool replaceSelection(Window& window, EditState& state, std::wstring insertion) {
    // The selection ends may come in either order and may lie past the text, so both are clamped
    // and sorted here before anything is replaced.
    std::wstring& text = window.text;
    size_t start = std::min({state.selStart, state.selEnd, text.size()});
    size_t end = std::min(std::max(state.selStart, state.selEnd), text.size());
    // The room is what the limit leaves once the selection is gone; the inner min keeps it at 0
    // when the rest of the text already reaches the limit. For example, with a limit of 10, 8
    // characters and 2 of them selected, the room is 10 - 6 = 4.
    size_t room = state.limit - std::min(state.limit, text.size() - (end - start));
    bool fits = insertion.size() <= room;
    // A too-long insertion is cut to the room and still inserted. The false result only tells the
    // caller to send EN_MAXTEXT.
    insertion.resize(std::min(insertion.size(), room));
    text.replace(start, end - start, insertion);
    // The selection collapses to a caret just after the inserted text.
    state.selStart = state.selEnd = start + insertion.size();
    return fits;
}

}  // namespace

LRESULT editProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto window = findOwnWindow(hwnd);
    if (!window)
        return 0;
    auto& state = classState<EditState>(*window);
    DWORD style = styleOf(hwnd);
    switch (message) {
    case WM_GETDLGCODE: {
        // Return is claimed only by a multi-line edit with ES_WANTRETURN. Otherwise the dialog
        // keeps the key for its own handling.
        LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
        auto msg = reinterpret_cast<const MSG*>(lParam);
        if ((style & ES_MULTILINE) && (style & ES_WANTRETURN) && msg && msg->message == WM_KEYDOWN &&
            msg->wParam == VK_RETURN)
            code |= DLGC_WANTMESSAGE;
        return code;
    }
    case WM_SETTEXT:
        DefWindowProcW(hwnd, message, wParam, lParam);
        // New text puts the caret back at 0. Only a single-line edit reports the change.
        state.selStart = state.selEnd = 0;
        if (!(style & ES_MULTILINE))
            notifyParent(hwnd, EN_CHANGE);
        return TRUE;
    case WM_CHAR: {
        if (style & ES_READONLY)
            return 0;
        wchar_t ch = wchar_t(wParam);
        // Backspace with no selection first widens the selection one character to the left, so the
        // empty replacement deletes that character. At position 0 nothing is selected and nothing
        // happens.
        if (ch == VK_BACK) {
            if (state.selStart == state.selEnd && state.selStart > 0)
                --state.selStart;
            if (state.selStart == state.selEnd)
                return 0;
            replaceSelection(*window, state, L"");
        } else if (ch == L'\r') {
            if (!(style & ES_MULTILINE) || !(style & ES_WANTRETURN))
                return 0;
            // Return inserts the CR LF pair. With one character of room left, only the CR goes in.
            if (!replaceSelection(*window, state, L"\r\n"))
                notifyParent(hwnd, EN_MAXTEXT);
        } else if (ch < 0x20 || ((style & ES_NUMBER) && (ch < L'0' || ch > L'9'))) {
            // Other control characters, and non-digits under ES_NUMBER, are dropped without any
            // notification.
            return 0;
        } else if (!replaceSelection(*window, state, std::wstring(1, ch))) {
            notifyParent(hwnd, EN_MAXTEXT);
            // A character that found no room leaves the text as it was, so EN_CHANGE is skipped.
            return 0;
        }
        showChange(*window);
        notifyParent(hwnd, EN_CHANGE);
        return 0;
    }
    case EM_REPLACESEL:
        // A null string deletes the selection. Unlike typing, a cut-short replacement still goes
        // on to EN_CHANGE after EN_MAXTEXT.
        if (!replaceSelection(*window, state, lParam ? reinterpret_cast<LPCWSTR>(lParam) : L""))
            notifyParent(hwnd, EN_MAXTEXT);
        showChange(*window);
        notifyParent(hwnd, EN_CHANGE);
        return 0;
    case EM_GETSEL:
        if (wParam)
            *reinterpret_cast<DWORD*>(wParam) = DWORD(state.selStart);
        if (lParam)
            *reinterpret_cast<DWORD*>(lParam) = DWORD(state.selEnd);
        // The two ends are reported as stored, unsorted. The result keeps only the low 16 bits of
        // each.
        return MAKELRESULT(WORD(state.selStart), WORD(state.selEnd));
    case EM_SETSEL: {
        // -1 as the start removes the selection; -1 as the end means the end of the text.
        size_t size = window->text.size();
        // Both tests are needed because -1 may arrive sign-extended to the full width or only in
        // the low 32 bits. Either way the selection collapses onto its clamped end.
        if (intptr_t(wParam) == -1 || int(wParam) == -1) {
            state.selStart = state.selEnd = std::min(state.selEnd, size);
            return 0;
        }
        state.selStart = std::min(size_t(wParam), size);
        // A negative end selects to the end of the text. For example, EM_SETSEL(2, -1) on five
        // characters selects 2 to 5.
        state.selEnd = lParam < 0 ? size : std::min(size_t(lParam), size);
        return 0;
    }
    case EM_SETLIMITTEXT:
        // A limit of zero stands for INT_MAX.
        state.limit = wParam ? size_t(wParam) : size_t(INT_MAX);
        return 0;
    case EM_GETLIMITTEXT:
        return LRESULT(state.limit);
    case EM_SETREADONLY: {
        LONG_PTR s = GetWindowLongPtrW(hwnd, GWL_STYLE);
        // Only the stored style changes. styleOf reads it afresh on every message, so the next
        // WM_CHAR already sees it.
        SetWindowLongPtrW(hwnd, GWL_STYLE, wParam ? s | ES_READONLY : s & ~LONG_PTR(ES_READONLY));
        return TRUE;
    }
    case WM_SETFOCUS:
        notifyParent(hwnd, EN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        notifyParent(hwnd, EN_KILLFOCUS);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace Platform::User32
