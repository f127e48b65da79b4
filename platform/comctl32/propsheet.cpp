// The wizard sheet: a dialog-class window whose procedure keeps the pages, the current one and the state
// of its buttons, and moves between pages as they answer its notifications.
#include "platform/comctl32/propsheet.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/gdi32/gdi32.h"
#include "platform/resource.h"
#include "platform/user32/controls.h"
#include "platform/user32/dbt.h"
#include "platform/user32/dialog.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

// Builds a modeless wizard from page dialogs and moves between them as the pages answer
// notifications. CreatePropertySheetPageW copies a page's description and loads a copy of its
// template restyled as a frameless child. PropertySheetW hands the pages to a Sheet stored in the
// window's DWLP_USER and lays out the sheet and its buttons. sheetProcedure then routes button
// commands and PSM_ messages through move, showPage and end. Each page's window is made only when
// the page is first shown. Once Finish or Cancel ends the sheet, the window stays until the caller
// destroys it, and WM_NCDESTROY frees the Sheet and, through its unique_ptrs, every page.
struct PropertySheetPage {
    PROPSHEETPAGEW description{};
    std::vector<BYTE> dialogTemplate;  // with the styles of a page inside a sheet
    SIZE size{};
    HWND window = nullptr;
};

namespace {

constexpr int kButtonWidth = 75, kButtonHeight = 23, kGap = 7;
constexpr DWORD kPageStylesRemoved = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | DS_MODALFRAME;

struct Sheet {
    std::vector<std::unique_ptr<PropertySheetPage>> pages;
    int current = -1;
    bool ended = false;
};

// Null before PropertySheetW attaches the Sheet and again once WM_NCDESTROY clears it.
Sheet* sheetOf(HWND hwnd) { return reinterpret_cast<Sheet*>(GetWindowLongPtrW(hwnd, DWLP_USER)); }

// The page's template made a child without a frame whose controls join the sheet's keyboard navigation.
bool loadTemplate(PropertySheetPage& page) {
    // A failed lookup or load returns false and leaves the last error as the resource functions
    // set it.
    const PROPSHEETPAGEW& d = page.description;
    HRSRC resource = FindResourceW(d.hInstance, d.pszTemplate, RT_DIALOG);
    HGLOBAL loaded = resource ? LoadResource(d.hInstance, resource) : nullptr;
    if (!loaded)
        return false;
    auto data = static_cast<const BYTE*>(LockResource(loaded));
    DWORD size = SizeofResource(d.hInstance, resource);
    auto parsed = Platform::parseDialogTemplate(data, size);
    if (!parsed) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    // The style is patched in this copy, so the module's resource stays as it is.
    page.dialogTemplate.assign(data, data + size);
    // WS_VISIBLE is removed so a page is made hidden and appears only when showPage shows it.
    DWORD style = (parsed->style & ~kPageStylesRemoved) | WS_CHILD | DS_CONTROL;
    // A DLGTEMPLATEEX holds its style after dlgVer, signature, helpID and exStyle (2+2+4+4 = 12
    // bytes); a plain DLGTEMPLATE starts with it.
    std::memcpy(page.dialogTemplate.data() + (parsed->extended ? 12 : 0), &style, sizeof style);
    POINT units = Platform::dialogBaseUnits(parsed->style & DS_SETFONT ? parsed->pointSize : 8);
    // Dialog units to pixels: x by a quarter of the horizontal base unit, y by an eighth of the
    // vertical. With base units 6 and 13, a 212 by 100 template gives 318 by 162.
    page.size = SIZE{LONG(parsed->cx * units.x / 4), LONG(parsed->cy * units.y / 8)};
    return true;
}

LRESULT notify(HWND sheet, HWND page, UINT code) {
    // hwndFrom is the sheet, idFrom and lParam are 0; the page's DWLP_MSGRESULT comes back as
    // SendMessageW's result.
    PSHNOTIFY n{{sheet, 0, code}, 0};
    return SendMessageW(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
}

bool makePage(HWND sheet, PropertySheetPage& page) {
    if (page.window)
        return true;
    // The page's procedure receives &page.description. That address stays fixed because the Sheet
    // holds pages through unique_ptr, so the vector growing does not move them.
    page.window = Platform::createDialogFromTemplate(page.dialogTemplate.data(), page.dialogTemplate.size(),
                                                     page.description.hInstance, sheet,
                                                     page.description.pfnDlgProc,
                                                     reinterpret_cast<LPARAM>(&page.description));
    return page.window != nullptr;
}

int indexOfTemplate(const Sheet& sheet, LRESULT id) {
    for (size_t i = 0; i < sheet.pages.size(); ++i) {
        LPCWSTR name = sheet.pages[i]->description.pszTemplate;
        // Only integer template ids can match, so a page named by a string can never be the target
        // of a jump. The first match wins.
        if (IS_INTRESOURCE(name) && LRESULT(reinterpret_cast<ULONG_PTR>(name)) == id)
            return int(i);
    }
    return -1;
}

// Shows the page at index, or the first page from there in the direction of travel that accepts
// PSN_SETACTIVE. False, with the current page kept, when none does.
bool showPage(HWND hwnd, Sheet& sheet, int index, int direction) {
    // The walk stops at either end of the list. A page whose window cannot be made ends it at once
    // rather than being skipped.
    for (int i = index; i >= 0 && i < int(sheet.pages.size()); i += direction) {
        PropertySheetPage& page = *sheet.pages[size_t(i)];
        if (!makePage(hwnd, page))
            return false;
        if (notify(hwnd, page.window, PSN_SETACTIVE) == -1)
            continue;
        // The old page is hidden only after a new one has accepted. Example: pages 0 to 3, current
        // 1, Next: if pages 2 and 3 both answer -1, the loop runs out and page 1 stays current and
        // visible.
        if (sheet.current >= 0 && sheet.current != i)
            ShowWindow(sheet.pages[size_t(sheet.current)]->window, SW_HIDE);
        sheet.current = i;
        ShowWindow(page.window, SW_SHOW);
        return true;
    }
    return false;
}

// Where a page's answer to PSN_WIZNEXT or PSN_WIZBACK leads.
void move(HWND hwnd, Sheet& sheet, UINT code) {
    HWND current = sheet.pages[size_t(sheet.current)]->window;
    LRESULT answer = notify(hwnd, current, code);
    if (answer == -1)
        return;
    // A jump to a template id keeps this direction, so a page that refuses PSN_SETACTIVE after a
    // Back jump is passed over towards the start.
    int direction = code == PSN_WIZNEXT ? 1 : -1;
    if (answer == 0) {
        showPage(hwnd, sheet, sheet.current + direction, direction);
        return;
    }
    int target = indexOfTemplate(sheet, answer);
    // An answer naming no known template leaves the sheet where it is.
    if (target >= 0)
        showPage(hwnd, sheet, target, direction);
}

void end(HWND hwnd, Sheet& sheet) {
    // Hides rather than destroys. The ended flag makes later commands and most PSM_ messages do
    // nothing, and makes PSM_GETCURRENTPAGEHWND answer 0.
    sheet.ended = true;
    ShowWindow(hwnd, SW_HIDE);
}

void setButtons(HWND hwnd, DWORD flags) {
    // Next and Finish share one slot, and only one of them is visible. PSWIZB_DISABLEDFINISH shows
    // Finish greyed. Example: PSWIZB_BACK | PSWIZB_FINISH enables Back, hides Next and makes
    // Finish the default button.
    bool finishShown = flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH);
    EnableWindow(GetDlgItem(hwnd, IDD_BACK), (flags & PSWIZB_BACK) != 0);
    EnableWindow(GetDlgItem(hwnd, IDD_NEXT), (flags & PSWIZB_NEXT) != 0);
    ShowWindow(GetDlgItem(hwnd, IDD_NEXT), finishShown ? SW_HIDE : SW_SHOW);
    EnableWindow(GetDlgItem(hwnd, IDD_FINISH), (flags & PSWIZB_FINISH) != 0);
    ShowWindow(GetDlgItem(hwnd, IDD_FINISH), finishShown ? SW_SHOW : SW_HIDE);
    SendMessageW(hwnd, DM_SETDEFID, finishShown ? IDD_FINISH : IDD_NEXT, 0);
}

void command(HWND hwnd, Sheet& sheet, int id) {
    if (sheet.ended || sheet.current < 0)
        return;
    HWND current = sheet.pages[size_t(sheet.current)]->window;
    switch (id) {
    case IDD_BACK:
        move(hwnd, sheet, PSN_WIZBACK);
        break;
    case IDD_NEXT:
        move(hwnd, sheet, PSN_WIZNEXT);
        break;
    case IDD_FINISH:
        if (notify(hwnd, current, PSN_WIZFINISH) == 0)
            end(hwnd, sheet);
        break;
    case IDCANCEL:
        // Every page made so far gets PSN_RESET, not only the current one, and only once the
        // current page has allowed the cancel.
        if (notify(hwnd, current, PSN_QUERYCANCEL) == 0) {
            for (auto& page : sheet.pages) {
                if (page->window)
                    notify(hwnd, page->window, PSN_RESET);
            }
            end(hwnd, sheet);
        }
        break;
    }
}

// A press stands for a click, so a button the user could not click is not pressed either.
void press(HWND hwnd, Sheet& sheet, int button) {
    // Indexed by the PSBTN_ value; indexes 3 and 4 have no button and are ignored.
    static constexpr int ids[] = {IDD_BACK, IDD_NEXT, IDD_FINISH, 0, 0, IDCANCEL};
    if (button < 0 || button >= int(std::size(ids)) || !ids[button])
        return;
    HWND control = GetDlgItem(hwnd, ids[button]);
    // Pressing Next while Finish fills its slot does nothing, because Next is hidden.
    if (control && IsWindowEnabled(control) && IsWindowVisible(control))
        command(hwnd, sheet, ids[button]);
}

INT_PTR sheetProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Sheet* sheet = sheetOf(hwnd);
    if (!sheet)
        return FALSE;
    LRESULT result = 0;
    switch (message) {
    case WM_COMMAND:
        command(hwnd, *sheet, LOWORD(wParam));
        // Returns directly without setting DWLP_MSGRESULT.
        return TRUE;
    case PSM_SETWIZBUTTONS:
        setButtons(hwnd, DWORD(lParam));
        break;
    case PSM_SETCURSEL: {
        int index = int(wParam);
        // A page handle in lParam overrides the index in wParam. A handle not in this sheet leaves
        // the wParam index in use.
        for (size_t i = 0; lParam && i < sheet->pages.size(); ++i) {
            if (sheet->pages[i].get() == reinterpret_cast<PropertySheetPage*>(lParam))
                index = int(i);
        }
        bool valid = !sheet->ended && index >= 0 && index < int(sheet->pages.size());
        // Travel is backward only when the target lies before the current page, so skipping by
        // PSN_SETACTIVE carries on that way.
        result = valid && showPage(hwnd, *sheet, index, index < sheet->current ? -1 : 1);
        break;
    }
    case PSM_PRESSBUTTON:
        press(hwnd, *sheet, int(wParam));
        break;
    case PSM_ISDIALOGMESSAGE:
        result = !sheet->ended && IsDialogMessageW(hwnd, reinterpret_cast<MSG*>(lParam));
        break;
    case PSM_GETCURRENTPAGEHWND:
        result = sheet->ended ? 0 : reinterpret_cast<LRESULT>(sheet->pages[size_t(sheet->current)]->window);
        break;
    case WM_DEVICECHANGE:
        // A volume that comes or goes concerns every page made so far, shown or not.
        for (const auto& page : sheet->pages) {
            if (page->window)
                SendMessageW(page->window, WM_DEVICECHANGE, wParam, lParam);
        }
        result = TRUE;
        break;
    case WM_NCDESTROY:
        // Cleared before deleting so any message after this finds no Sheet.
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        delete sheet;
        return FALSE;
    // FALSE hands the message to the dialog manager's default handling.
    default:
        return FALSE;
    }
    // Handled PSM_ messages answer their sender through DWLP_MSGRESULT.
    SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
    return TRUE;
}

HWND addButton(HWND sheet, int id, const wchar_t* text, int x, int y) {
    return CreateWindowExW(0, L"Button", text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, x, y,
                           kButtonWidth, kButtonHeight, sheet, reinterpret_cast<HMENU>(INT_PTR(id)), nullptr,
                           nullptr);
}

}  // namespace

HPROPSHEETPAGE CreatePropertySheetPageW(const PROPSHEETPAGEW* description) {
    // dwSize must reach at least through lParam; the fields from pfnCallback on are optional.
    if (!description || description->dwSize < offsetof(PROPSHEETPAGEW, pfnCallback) ||
        !description->pfnDlgProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto page = std::make_unique<PropertySheetPage>();
    // Fields beyond a short dwSize keep the zeroes of the new page.
    std::memcpy(&page->description, description, std::min<size_t>(description->dwSize, sizeof(PROPSHEETPAGEW)));
    // Set to the full size because the page procedure is handed this copy as its init parameter.
    page->description.dwSize = sizeof(PROPSHEETPAGEW);
    if (!loadTemplate(*page))
        return nullptr;
    return page.release();
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page) {
    if (!page)
        return FALSE;
    if (page->window)
        DestroyWindow(page->window);
    delete page;
    return TRUE;
}

INT_PTR PropertySheetW(const PROPSHEETHEADERW* header) {
    auto sheet = std::make_unique<Sheet>();
    // Each handle is taken into a unique_ptr at once, so every early return below frees the pages.
    // A null handle is taken too and is rejected just after.
    for (UINT i = 0; header && header->phpage && i < header->nPages; ++i)
        sheet->pages.emplace_back(header->phpage[i]);
    if (!header || !(header->dwFlags & PSH_MODELESS) || !(header->dwFlags & (PSH_WIZARD | PSH_WIZARD97)) ||
        sheet->pages.empty() ||
        std::any_of(sheet->pages.begin(), sheet->pages.end(), [](const auto& p) { return !p; })) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    LONG width = 0, height = 0;
    for (const auto& page : sheet->pages) {
        width = std::max(width, page->size.cx);
        height = std::max(height, page->size.cy);
    }
    // At least room for four button slots and five gaps: 4*75 + 5*7 = 335.
    width = std::max<LONG>(width, 4 * kButtonWidth + 5 * kGap);
    // "#32770" is the dialog class. WS_EX_CONTROLPARENT, together with DS_CONTROL on the pages,
    // lets Tab move into the page controls.
    HWND hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, L"#32770", header->pszCaption,
                                WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, width,
                                height + 2 * kGap + kButtonHeight, header->hwndParent, nullptr, header->hInstance,
                                nullptr);
    if (!hwnd)
        return -1;
    Sheet* kept = sheet.release();
    // From here the window owns the Sheet and frees it in WM_NCDESTROY.
    SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(kept));
    SetWindowLongPtrW(hwnd, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(sheetProcedure));
    // Four slots of 82 pixels are right-aligned. With width 335, x is 7: Back at 7, Next and
    // Finish sharing 89, an empty slot at 171 and Cancel at 253.
    int y = height + kGap, x = width - 4 * (kButtonWidth + kGap);
    addButton(hwnd, IDD_BACK, L"< 戻る(&B)", x, y);
    addButton(hwnd, IDD_NEXT, L"次へ(&N) >", x + kButtonWidth + kGap, y);
    addButton(hwnd, IDD_FINISH, L"完了", x + kButtonWidth + kGap, y);
    addButton(hwnd, IDCANCEL, L"キャンセル", x + 3 * (kButtonWidth + kGap), y);
    setButtons(hwnd, PSWIZB_NEXT);
    // A start page out of range falls back to the first page.
    UINT start = header->nStartPage < header->nPages ? header->nStartPage : 0;
    if (!showPage(hwnd, *kept, int(start), 1)) {
        // The error is kept across DestroyWindow, which may change it. Destroying the window also
        // frees the Sheet and all pages.
        DWORD error = GetLastError();
        DestroyWindow(hwnd);
        SetLastError(error);
        return -1;
    }
    ShowWindow(hwnd, SW_SHOW);
    return reinterpret_cast<INT_PTR>(hwnd);
}
