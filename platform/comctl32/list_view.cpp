// The "SysListView32" control in owner-data report form: the owner keeps the rows and draws them; the view
// keeps their count, its colours, columns and extended styles, and finds the row under a point.
#include <algorithm>

#include "platform/comctl32/comctl32.h"
#include "platform/gdi32/gdi32.h"
#include "platform/user32/internal.h"
#include "platform/user32/message.h"
#include "platform/user32/scroll.h"
#include "platform/user32/window.h"

namespace Platform::User32 {
namespace {

// The per-window state of one list view: the row count, the column count, the background colour,
// the extended styles and the index of the first visible row in top.
struct ListViewState {
    int count = 0;
    int columns = 0;
    COLORREF background = RGB(255, 255, 255);
    DWORD extendedStyle = 0;
    int top = 0;
};

// Whole rows that fit in the client height, at least one: 100 pixels gives 5.
int rowsPerPage(HWND hwnd) {
    RECT client;
    GetClientRect(hwnd, &client);
    return std::max(1, int(client.bottom / kListViewRowHeight));
}

void paint(HWND hwnd, const ListViewState& state) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    if (!dc)
        return;
    // The update area is filled with the background first, so rows the owner does not draw show
    // that colour.
    HBRUSH background = CreateSolidBrush(state.background);
    FillRect(dc, &paint.rcPaint, background);
    DeleteObject(background);
    if (GetWindowLongPtrW(hwnd, GWL_STYLE) & LVS_OWNERDRAWFIXED) {
        UINT id = UINT(GetDlgCtrlID(hwnd));
        // Rows are drawn from the first visible one until a row starts below the update area; row
        // r sits at y = (r - top) * 17.
        for (int row = state.top; row < state.count; ++row) {
            LONG top = LONG((row - state.top) * kListViewRowHeight);
            if (top >= paint.rcPaint.bottom)
                break;
            DRAWITEMSTRUCT item{ODT_LISTVIEW, id, UINT(row), ODA_DRAWENTIRE, 0, hwnd, dc,
                                RECT{0, top, paint.rcPaint.right, top + kListViewRowHeight}, 0};
            SendMessageW(GetParent(hwnd), WM_DRAWITEM, WPARAM(id), reinterpret_cast<LPARAM>(&item));
        }
    }
    EndPaint(hwnd, &paint);
}

}  // namespace

LRESULT listViewProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages for a window this module does not know return 0.
    auto window = findOwnWindow(hwnd);
    if (!window)
        return 0;
    auto& state = classState<ListViewState>(*window);
    switch (message) {
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case LVM_SETITEMCOUNT:
        // A negative count becomes 0, and top is pulled back onto the last row: with count 10 and
        // top 12, top becomes 9.
        state.count = std::max(0, int(wParam));
        state.top = std::min(state.top, std::max(0, state.count - 1));
        showChange(*window);
        return TRUE;
    case LVM_GETITEMCOUNT:
        return state.count;
    // Rows of an owner-data list are only counted here: inserting or deleting one moves the rows below.
    case LVM_INSERTITEMW: {
        auto item = reinterpret_cast<const LVITEMW*>(lParam);
        if (!item || item->iItem < 0)
            return -1;
        // A place beyond the end appends: with 3 rows, iItem 7 returns 3.
        int at = std::min(item->iItem, state.count);
        ++state.count;
        showChange(*window);
        return at;
    }
    case LVM_DELETEITEM:
        if (int(wParam) < 0 || int(wParam) >= state.count)
            return FALSE;
        --state.count;
        // Same clamp of top as for a new count.
        state.top = std::min(state.top, std::max(0, state.count - 1));
        showChange(*window);
        return TRUE;
    case LVM_DELETEALLITEMS:
        state.count = state.top = 0;
        showChange(*window);
        return TRUE;
    case LVM_SETBKCOLOR:
        state.background = COLORREF(lParam);
        return TRUE;
    case LVM_GETBKCOLOR:
        return LRESULT(state.background);
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
        // A zero mask changes every bit.
        DWORD previous = state.extendedStyle;
        // The previous styles are returned. For example, previous 0x20 with mask 0x20 and lParam 0
        // clears full-row selection and returns 0x20.
        DWORD mask = wParam ? DWORD(wParam) : ~DWORD(0);
        state.extendedStyle = (previous & ~mask) | (DWORD(lParam) & mask);
        return LRESULT(previous);
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
        return LRESULT(state.extendedStyle);
    case LVM_INSERTCOLUMNW: {
        // The place is clamped into 0 through the current column count; only the count is kept.
        int at = std::clamp(int(wParam), 0, state.columns);
        ++state.columns;
        return at;
    }
    case LVM_SETCOLUMNWIDTH:
        // TRUE for any index below the column count.
        return int(wParam) < state.columns ? TRUE : FALSE;
    case LVM_GETTOPINDEX:
        return state.top;
    case LVM_GETCOUNTPERPAGE:
        return rowsPerPage(hwnd);
    case LVM_ENSUREVISIBLE: {
        int row = int(wParam);
        if (row < 0 || row >= state.count)
            return FALSE;
        // Scrolls just enough to bring the row into view: with top 0 and 5 rows a page, row 7 sets
        // top to 3.
        int page = rowsPerPage(hwnd);
        if (row < state.top)
            state.top = row;
        else if (row >= state.top + page)
            state.top = row - page + 1;
        return TRUE;
    }
    case LVM_REDRAWITEMS:
        showChange(*window);
        return TRUE;
    case WM_PAINT:
        paint(hwnd, state);
        return 0;
    case WM_MOUSEWHEEL: {
        // The wheel delta in the high word is signed; one notch up (+120) moves three rows toward
        // the start.
        int rows = -3 * short(HIWORD(wParam)) / WHEEL_DELTA;
        // top stays within 0 and the count minus a page: 20 rows with 5 a page allow top up to 15.
        int top = std::clamp(state.top + rows, 0, std::max(0, state.count - rowsPerPage(hwnd)));
        if (top != state.top) {
            state.top = top;
            showChange(*window);
        }
        return 0;
    }
    case LVM_GETITEMRECT: {
        auto rect = reinterpret_cast<RECT*>(lParam);
        if (!rect || int(wParam) < 0 || int(wParam) >= state.count)
            return FALSE;
        RECT client;
        GetClientRect(hwnd, &client);
        // The rectangle is relative to the first visible row, so rows above it get a negative top.
        LONG top = LONG((int(wParam) - state.top) * kListViewRowHeight);
        *rect = RECT{0, top, client.right, top + kListViewRowHeight};
        return TRUE;
    }
    case LVM_HITTEST: {
        auto info = reinterpret_cast<LVHITTESTINFO*>(lParam);
        if (!info)
            return -1;
        RECT client;
        GetClientRect(hwnd, &client);
        // Negative y is checked first because integer division would map y = -5 to the top row;
        // with top 4, y = 40 gives row 6.
        int row = info->pt.y >= 0 ? state.top + int(info->pt.y / kListViewRowHeight) : -1;
        // Points outside the client area hit nothing, even when they fall in line with a row.
        bool inside = info->pt.x >= 0 && info->pt.x < client.right && info->pt.y >= 0 && info->pt.y < client.bottom;
        if (!inside || row < 0 || row >= state.count) {
            info->flags = LVHT_NOWHERE;
            info->iItem = -1;
            return -1;
        }
        info->flags = LVHT_ONITEM;
        info->iItem = row;
        info->iSubItem = 0;
        return row;
    }
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace Platform::User32
