#pragma once
// The common controls the dialogs use beside the basic ones: "SysLink" (text with <a> links that tell
// the parent when they are clicked or chosen with Return), "SysListView32" in owner-data report form (the
// owner holds the rows; the view keeps their count and asks the owner to draw them), and
// "tooltips_class32" in tracking form (the owner places, fills and shows the tip). The classes exist
// from the start; InitCommonControlsEx only answers that they do.

#include "platform/user32/types.h"

typedef DWORD COLORREF;
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) { return COLORREF(r) | (COLORREF(g) << 8) | (COLORREF(b) << 16); }

struct INITCOMMONCONTROLSEX {
    DWORD dwSize;
    DWORD dwICC;
};
constexpr DWORD ICC_LISTVIEW_CLASSES = 0x1;
constexpr DWORD ICC_BAR_CLASSES = 0x4;
constexpr DWORD ICC_PROGRESS_CLASS = 0x20;
constexpr DWORD ICC_STANDARD_CLASSES = 0x4000;
constexpr DWORD ICC_LINK_CLASS = 0x8000;
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* controls);

struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
constexpr UINT NM_CLICK = UINT(-2);
constexpr UINT NM_RETURN = UINT(-4);

// SysLink.
constexpr int L_MAX_URL_LENGTH = 2083;
constexpr int MAX_LINKID_TEXT = 48;
struct LITEM {
    UINT mask;
    int iLink;
    UINT state;
    UINT stateMask;
    WCHAR szID[MAX_LINKID_TEXT];
    WCHAR szUrl[L_MAX_URL_LENGTH];
};
struct NMLINK {
    NMHDR hdr;
    LITEM item;
};

// SysListView32.
constexpr DWORD LVS_REPORT = 0x0001;
constexpr DWORD LVS_SINGLESEL = 0x0004;
constexpr DWORD LVS_SHOWSELALWAYS = 0x0008;
constexpr DWORD LVS_OWNERDRAWFIXED = 0x0400;
constexpr DWORD LVS_OWNERDATA = 0x1000;
constexpr DWORD LVS_NOCOLUMNHEADER = 0x4000;
constexpr DWORD LVS_EX_SUBITEMIMAGES = 0x0002;
constexpr DWORD LVS_EX_FULLROWSELECT = 0x0020;
constexpr DWORD LVS_EX_DOUBLEBUFFER = 0x00010000;
constexpr UINT LVM_GETBKCOLOR = 0x1000;
constexpr UINT LVM_SETBKCOLOR = 0x1001;
constexpr UINT LVM_GETITEMCOUNT = 0x1004;
constexpr UINT LVM_DELETEITEM = 0x1008;
constexpr UINT LVM_DELETEALLITEMS = 0x1009;
constexpr UINT LVM_GETITEMRECT = 0x100E;
constexpr UINT LVM_HITTEST = 0x1012;
constexpr UINT LVM_ENSUREVISIBLE = 0x1013;
constexpr UINT LVM_REDRAWITEMS = 0x1015;
constexpr UINT LVM_SETCOLUMNWIDTH = 0x101E;
constexpr UINT LVM_GETTOPINDEX = 0x1027;
constexpr UINT LVM_GETCOUNTPERPAGE = 0x1028;
constexpr UINT LVM_SETITEMCOUNT = 0x102F;
constexpr UINT LVM_SETEXTENDEDLISTVIEWSTYLE = 0x1036;
constexpr UINT LVM_GETEXTENDEDLISTVIEWSTYLE = 0x1037;
constexpr UINT LVM_INSERTITEMW = 0x104D;
constexpr UINT LVM_INSERTCOLUMNW = 0x1061;
// A row to insert; in owner-data form only its place (iItem) counts: the owner holds what it shows.
struct LVITEMW {
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    UINT stateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
    int iIndent;
    int iGroupId;
    UINT cColumns;
    UINT* puColumns;
    int* piColFmt;
    int iGroup;
};
constexpr UINT LVHT_NOWHERE = 0x1;
constexpr UINT LVHT_ONITEM = 0xE;
constexpr UINT LVIR_BOUNDS = 0;
struct LVHITTESTINFO {
    POINT pt;
    UINT flags;
    int iItem;
    int iSubItem;
    int iGroup;
};
// Row height of a list view without a screen to measure a font on.
constexpr int kListViewRowHeight = 17;
// An owner-drawn list view (LVS_OWNERDRAWFIXED) paints its background and asks its parent to draw each
// visible row with WM_DRAWITEM (this control type, the row in itemID, the row's rectangle in rcItem);
// the wheel scrolls it by three rows a notch.
constexpr UINT ODT_LISTVIEW = 102;

// tooltips_class32.
constexpr DWORD TTS_ALWAYSTIP = 0x01;
constexpr DWORD TTS_NOPREFIX = 0x02;
constexpr UINT TTF_IDISHWND = 0x0001;
constexpr UINT TTF_TRACK = 0x0020;
constexpr UINT TTF_ABSOLUTE = 0x0080;
struct TOOLINFOW {
    UINT cbSize;
    UINT uFlags;
    HWND hwnd;
    UINT_PTR uId;
    RECT rect;
    HINSTANCE hinst;
    LPWSTR lpszText;
    LPARAM lParam;
    void* lpReserved;
};
constexpr UINT TTM_TRACKACTIVATE = WM_USER + 17;
constexpr UINT TTM_TRACKPOSITION = WM_USER + 18;
constexpr UINT TTM_ADDTOOLW = WM_USER + 50;
constexpr UINT TTM_DELTOOLW = WM_USER + 51;
constexpr UINT TTM_GETTEXTW = WM_USER + 56;
constexpr UINT TTM_UPDATETIPTEXTW = WM_USER + 57;
constexpr UINT TTM_GETTOOLCOUNT = WM_USER + 13;
