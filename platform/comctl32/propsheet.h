#pragma once
// Property sheets in wizard form: a sheet window holding its pages (dialogs made from the module's page
// templates, one shown at a time) above the Back, Next, Finish and Cancel buttons. The sheet is modeless:
// the caller's message loop passes messages through PSM_ISDIALOGMESSAGE, and once Finish or Cancel has
// ended the sheet PSM_GETCURRENTPAGEHWND answers null and the caller destroys the window.
//
// The sheet tells the current page of each step with WM_NOTIFY (a PSHNOTIFY); the page answers through
// DWLP_MSGRESULT. PSN_WIZNEXT and PSN_WIZBACK: 0 moves one page on or back, -1 stays, any other value
// is the template id of the page to go to. PSN_SETACTIVE: 0 shows the page, -1 skips it in the direction
// of travel. PSN_WIZFINISH and PSN_QUERYCANCEL: non-zero keeps the sheet open. WM_DEVICECHANGE sent to the
// sheet goes on to every page that has a window.

#include "platform/comctl32/comctl32.h"
#include "platform/user32/types.h"

struct PROPSHEETPAGEW;
typedef UINT (*LPFNPSPCALLBACKW)(HWND, UINT, PROPSHEETPAGEW*);

constexpr DWORD PSP_DEFAULT = 0x0;
constexpr DWORD PSP_HIDEHEADER = 0x800;

struct PROPSHEETPAGEW {
    DWORD dwSize;
    DWORD dwFlags;
    HINSTANCE hInstance;
    union {
        LPCWSTR pszTemplate;
        const void* pResource;
    };
    union {
        HICON hIcon;
        LPCWSTR pszIcon;
    };
    LPCWSTR pszTitle;
    DLGPROC pfnDlgProc;
    LPARAM lParam;
    LPFNPSPCALLBACKW pfnCallback;
    UINT* pcRefParent;
    LPCWSTR pszHeaderTitle;
    LPCWSTR pszHeaderSubTitle;
    HANDLE hActCtx;
    union {
        void* hbmHeader;
        LPCWSTR pszbmHeader;
    };
};

typedef struct PropertySheetPage* HPROPSHEETPAGE;
typedef int (*PFNPROPSHEETCALLBACK)(HWND, UINT, LPARAM);

constexpr DWORD PSH_MODELESS = 0x400;
constexpr DWORD PSH_WIZARD = 0x20;
constexpr DWORD PSH_WATERMARK = 0x8000;
constexpr DWORD PSH_USEPAGELANG = 0x200000;
constexpr DWORD PSH_WIZARD97 = 0x1000000;

struct PROPSHEETHEADERW {
    DWORD dwSize;
    DWORD dwFlags;
    HWND hwndParent;
    HINSTANCE hInstance;
    union {
        HICON hIcon;
        LPCWSTR pszIcon;
    };
    LPCWSTR pszCaption;
    UINT nPages;
    union {
        UINT nStartPage;
        LPCWSTR pStartPage;
    };
    union {
        const PROPSHEETPAGEW* ppsp;
        HPROPSHEETPAGE* phpage;
    };
    PFNPROPSHEETCALLBACK pfnCallback;
    union {
        void* hbmWatermark;
        LPCWSTR pszbmWatermark;
    };
    void* hplWatermark;
    union {
        void* hbmHeader;
        LPCWSTR pszbmHeader;
    };
};

struct PSHNOTIFY {
    NMHDR hdr;
    LPARAM lParam;
};
constexpr UINT PSN_SETACTIVE = UINT(-200);
constexpr UINT PSN_KILLACTIVE = UINT(-201);
constexpr UINT PSN_RESET = UINT(-203);
constexpr UINT PSN_WIZBACK = UINT(-206);
constexpr UINT PSN_WIZNEXT = UINT(-207);
constexpr UINT PSN_WIZFINISH = UINT(-208);
constexpr UINT PSN_QUERYCANCEL = UINT(-209);

constexpr UINT PSM_SETCURSEL = WM_USER + 101;
constexpr UINT PSM_SETWIZBUTTONS = WM_USER + 112;
constexpr UINT PSM_PRESSBUTTON = WM_USER + 113;
constexpr UINT PSM_ISDIALOGMESSAGE = WM_USER + 117;
constexpr UINT PSM_GETCURRENTPAGEHWND = WM_USER + 118;

constexpr DWORD PSWIZB_BACK = 0x1;
constexpr DWORD PSWIZB_NEXT = 0x2;
constexpr DWORD PSWIZB_FINISH = 0x4;
constexpr DWORD PSWIZB_DISABLEDFINISH = 0x8;

constexpr int PSBTN_BACK = 0;
constexpr int PSBTN_NEXT = 1;
constexpr int PSBTN_FINISH = 2;
constexpr int PSBTN_CANCEL = 5;

// The identifiers of the sheet's buttons (Cancel is IDCANCEL).
constexpr int IDD_BACK = 0x3023;
constexpr int IDD_NEXT = 0x3024;
constexpr int IDD_FINISH = 0x3025;

// A page from its description (dwSize bytes of it are copied); NULL with ERROR_INVALID_PARAMETER for a
// description too short to hold the template and procedure.
HPROPSHEETPAGE CreatePropertySheetPageW(const PROPSHEETPAGEW* page);
// For a page never given to a sheet; a sheet owns its pages and frees them with its window.
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);
// A modeless wizard (PSH_MODELESS with PSH_WIZARD or PSH_WIZARD97) made of the pages in phpage, showing
// nStartPage: returns the sheet's window. The sheet takes the pages whether or not it can be made.
// -1 with ERROR_INVALID_PARAMETER for any other form or for no pages, -1 when the first page cannot be
// made.
INT_PTR PropertySheetW(const PROPSHEETHEADERW* header);
