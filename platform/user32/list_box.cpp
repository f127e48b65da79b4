// The "ListBox" control: a list of texts, each with a pointer-sized item value, and a selection (one
// item, or any number with LBS_MULTIPLESEL or LBS_EXTENDEDSEL, or none with LBS_NOSEL). Changes the user
// makes tell the parent with LBN_SELCHANGE when the list has LBS_NOTIFY; changes by message do not.
#include <algorithm>
#include <cwchar>

#include "platform/gdi32/gdi32.h"
#include "platform/user32/controls.h"
#include "platform/user32/message.h"
#include "platform/user32/internal.h"
#include "platform/user32/window.h"

namespace Platform::User32 {
namespace {

// For an owner-drawn list without LBS_HASSTRINGS, the lParam of an added item is kept in data and
// the text stays empty.
struct Item {
    std::wstring text;
    LPARAM data = 0;
    bool selected = false;
};

struct ListBoxState {
    std::vector<Item> items;
    // current is the index of the last item chosen, or -1 for none. insert and LB_DELETESTRING
    // shift it so it keeps pointing at the same item.
    int current = -1;
};

// In either multiple-selection style, a click toggles the clicked item instead of moving one
// selection.
bool multiple(DWORD style) { return style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL); }

bool validIndex(const ListBoxState& state, WPARAM index) { return index < state.items.size(); }

// An index of -1 appends the item, or puts it in sorted place under LBS_SORT. An explicit index
// ignores sorting, may equal the count to append, and gives LB_ERR when it is past the end.
LRESULT insert(ListBoxState& state, DWORD style, int index, LPARAM lParam) {
    Item item;
    if ((style & LBS_OWNERDRAWFIXED) && !(style & LBS_HASSTRINGS))
        item.data = lParam;
    else
        item.text = lParam ? reinterpret_cast<LPCWSTR>(lParam) : L"";
    size_t at;
    if (index >= 0) {
        if (size_t(index) > state.items.size())
            return LB_ERR;
        at = size_t(index);
    } else if (style & LBS_SORT) {
        // upper_bound with a case-insensitive compare places a new item after any equal texts. For
        // example, "Banana" goes to index 1 between "apple" and "cherry". Owner-drawn items
        // without strings all compare equal and so always go to the end.
        at = size_t(std::upper_bound(state.items.begin(), state.items.end(), item,
                                     [](const Item& a, const Item& b) { return wcscasecmp(a.text.c_str(), b.text.c_str()) < 0; }) -
                    state.items.begin());
    } else {
        at = state.items.size();
    }
    state.items.insert(state.items.begin() + ptrdiff_t(at), std::move(item));
    // An insertion at or before the current item moves current up by one.
    if (state.current >= int(at))
        ++state.current;
    return LRESULT(at);
}

// Handles a choice by the user. LBS_NOSEL lists and indexes out of range are ignored.
void userSelects(HWND hwnd, ListBoxState& state, DWORD style, int index) {
    if ((style & LBS_NOSEL) || !validIndex(state, WPARAM(index)))
        return;
    if (multiple(style)) {
        state.items[size_t(index)].selected = !state.items[size_t(index)].selected;
    } else {
        if (state.current == index)
            return;
        if (state.current >= 0)
            state.items[size_t(state.current)].selected = false;
        state.items[size_t(index)].selected = true;
    }
    state.current = index;
    if (style & LBS_NOTIFY)
        notifyParent(hwnd, LBN_SELCHANGE);
}

LRESULT listBoxMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace

// Every change of the items or the selection is shown once the message is done.
LRESULT listBoxProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The result is computed first. The display is then told of any message that may change the
    // items or the selection, even when that message failed.
    LRESULT result = listBoxMessage(hwnd, message, wParam, lParam);
    switch (message) {
    case LB_ADDSTRING:
    case LB_INSERTSTRING:
    case LB_DELETESTRING:
    case LB_RESETCONTENT:
    case LB_SETSEL:
    case LB_SETCURSEL:
    case WM_LBUTTONDOWN:
    case WM_KEYDOWN:
        showChange(hwnd);
    }
    return result;
}

namespace {

LRESULT listBoxMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto window = findOwnWindow(hwnd);
    if (!window)
        return 0;
    auto& state = classState<ListBoxState>(*window);
    DWORD style = DWORD(GetWindowLongPtrW(hwnd, GWL_STYLE));
    switch (message) {
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case LB_ADDSTRING:
        return insert(state, style, -1, lParam);
    case LB_INSERTSTRING:
        return insert(state, style, int(wParam), lParam);
    case LB_DELETESTRING:
        if (!validIndex(state, wParam))
            return LB_ERR;
        state.items.erase(state.items.begin() + ptrdiff_t(wParam));
        // Deleting the current item leaves no current item. Deleting an item before it moves
        // current down, so current 3 becomes 2 when item 1 goes.
        if (state.current == int(wParam))
            state.current = -1;
        else if (state.current > int(wParam))
            --state.current;
        // The count of the items that remain is returned.
        return LRESULT(state.items.size());
    case LB_RESETCONTENT:
        state.items.clear();
        state.current = -1;
        return 0;
    case LB_GETCOUNT:
        return LRESULT(state.items.size());
    case LB_GETTEXTLEN:
        return validIndex(state, wParam) ? LRESULT(state.items[wParam].text.size()) : LB_ERR;
    case LB_GETTEXT: {
        if (!validIndex(state, wParam) || !lParam)
            return LB_ERR;
        const std::wstring& text = state.items[wParam].text;
        auto out = reinterpret_cast<LPWSTR>(lParam);
        // No buffer size is passed, so the caller's buffer must hold LB_GETTEXTLEN plus 1
        // characters.
        std::copy(text.begin(), text.end(), out);
        out[text.size()] = 0;
        return LRESULT(text.size());
    }
    case LB_GETITEMDATA:
        return validIndex(state, wParam) ? state.items[wParam].data : LB_ERR;
    case LB_SETITEMDATA:
        if (!validIndex(state, wParam))
            return LB_ERR;
        state.items[wParam].data = lParam;
        return 0;
    case LB_FINDSTRINGEXACT: {
        auto text = reinterpret_cast<LPCWSTR>(lParam);
        // The search starts just after wParam and wraps around, with -1 meaning from the start.
        // With four items and wParam 2, it checks 3, 0, 1 and then 2. A null text or an empty list
        // gives LB_ERR.
        size_t first = int(wParam) < 0 ? 0 : size_t(wParam) + 1;
        for (size_t k = 0; text && k < state.items.size(); ++k) {
            size_t i = (first + k) % state.items.size();
            if (wcscasecmp(state.items[i].text.c_str(), text) == 0)
                return LRESULT(i);
        }
        return LB_ERR;
    }
    case LB_SETCURSEL:
        if (multiple(style))
            return LB_ERR;
        // Every item is unselected first. An out-of-range index, such as -1, therefore leaves
        // nothing selected and returns LB_ERR.
        for (Item& item : state.items)
            item.selected = false;
        if (!validIndex(state, wParam)) {
            state.current = -1;
            return LB_ERR;
        }
        state.items[wParam].selected = true;
        state.current = int(wParam);
        return LRESULT(wParam);
    case LB_GETCURSEL:
        if (multiple(style))
            return state.current;
        return state.current >= 0 && state.items[size_t(state.current)].selected ? state.current : LB_ERR;
    case LB_SETSEL: {
        if (!multiple(style))
            return LB_ERR;
        // An index of -1 selects or clears every item at once.
        if (int(lParam) == -1) {
            for (Item& item : state.items)
                item.selected = wParam != 0;
            return 0;
        }
        if (!validIndex(state, WPARAM(lParam)))
            return LB_ERR;
        state.items[size_t(lParam)].selected = wParam != 0;
        return 0;
    }
    case LB_GETSEL:
        return validIndex(state, wParam) ? (state.items[wParam].selected ? 1 : 0) : LB_ERR;
    case LB_GETSELCOUNT:
        if (!multiple(style))
            return LB_ERR;
        return LRESULT(std::count_if(state.items.begin(), state.items.end(), [](const Item& i) { return i.selected; }));
    case LB_GETSELITEMS: {
        if (!multiple(style) || !lParam)
            return LB_ERR;
        auto out = reinterpret_cast<int*>(lParam);
        size_t n = 0;
        // At most wParam indexes are written, in ascending order.
        for (size_t i = 0; i < state.items.size() && n < wParam; ++i) {
            if (state.items[i].selected)
                out[n++] = int(i);
        }
        return LRESULT(n);
    }
    case LB_GETTOPINDEX:
        // The list never scrolls, so the first visible item is always item 0.
        return 0;
    case LB_GETITEMHEIGHT:
        return kListBoxItemHeight;
    case LB_ITEMFROMPOINT: {
        // The nearest item, with the high word set when the point lies outside every item.
        int x = short(LOWORD(lParam)), y = short(HIWORD(lParam));
        RECT client;
        GetClientRect(hwnd, &client);
        if (state.items.empty())
            return MAKELRESULT(0, 1);
        // Rows are kListBoxItemHeight tall from the top. With a height of 16, y = 40 gives index
        // 2. With only two items, that point is outside and the index is clamped to 1.
        int index = y < 0 ? 0 : y / kListBoxItemHeight;
        bool outside = y < 0 || x < 0 || x >= client.right || index >= int(state.items.size());
        index = std::min(index, int(state.items.size()) - 1);
        return MAKELRESULT(WORD(index), outside ? 1 : 0);
    }
    case WM_LBUTTONDOWN: {
        // A click is located through LB_ITEMFROMPOINT. A point outside every item selects nothing.
        LRESULT hit = listBoxMessage(hwnd, LB_ITEMFROMPOINT, 0, lParam);
        if (!HIWORD(hit))
            userSelects(hwnd, state, style, LOWORD(hit));
        return 0;
    }
    case WM_PAINT: {
        // An owner-drawn list asks its parent to draw each row.
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(hwnd, &paint);
        if (style & LBS_OWNERDRAWFIXED) {
            for (size_t i = 0; i < state.items.size(); ++i) {
                // Each row rectangle is placed by its index from the top of the client area, spans
                // the painted width, and carries the item's value as itemData.
                DRAWITEMSTRUCT item{ODT_LISTBOX, UINT(GetDlgCtrlID(hwnd)), UINT(i), ODA_DRAWENTIRE, 0, hwnd, dc,
                                    RECT{0, LONG(i) * kListBoxItemHeight, paint.rcPaint.right,
                                         LONG(i + 1) * kListBoxItemHeight},
                                    ULONG_PTR(state.items[i].data)};
                SendMessageW(GetParent(hwnd), WM_DRAWITEM, WPARAM(item.CtlID), reinterpret_cast<LPARAM>(&item));
            }
        }
        EndPaint(hwnd, &paint);
        return 0;
    }
    case WM_KEYDOWN:
        // Only single-selection lists move with the arrows, and with no current item the first
        // item is chosen. The clamp stops at both ends. For example, Up on item 0 yields 0 again,
        // and userSelects then returns without any notification.
        if (!state.items.empty() && (wParam == VK_DOWN || wParam == VK_UP) && !multiple(style)) {
            int next = state.current < 0 ? 0 : state.current + (wParam == VK_DOWN ? 1 : -1);
            userSelects(hwnd, state, style, std::clamp(next, 0, int(state.items.size()) - 1));
        }
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace
}  // namespace Platform::User32
