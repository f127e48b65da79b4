#pragma once
// Menus and accelerator tables: menus built by code or loaded from a module's menu template, a window's
// menu bar, pop-up menus, and the translation of key messages into the commands of an accelerator table.
// Without a screen a pop-up menu has nobody to choose from it: TrackPopupMenu returns as if dismissed.

#include "platform/user32/types.h"

typedef void* HACCEL;

constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_DISABLED = 0x0002;
constexpr UINT MF_CHECKED = 0x0008;
constexpr UINT MF_POPUP = 0x0010;
constexpr UINT MF_SEPARATOR = 0x0800;
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT MF_ENABLED = 0x0000;
constexpr UINT TPM_RETURNCMD = 0x0100;

HMENU CreateMenu();
HMENU CreatePopupMenu();
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR idOrSubMenu, LPCWSTR text);
// Destroys the menu and its sub-menus; ERROR_INVALID_MENU_HANDLE for an unknown menu.
constexpr DWORD ERROR_INVALID_MENU_HANDLE = 1401;
BOOL DestroyMenu(HMENU menu);
// A menu template (RT_MENU) of the module; ERROR_RESOURCE_NAME_NOT_FOUND, or ERROR_INVALID_DATA for a
// damaged template.
HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name);
int GetMenuItemCount(HMENU menu);
UINT GetMenuItemID(HMENU menu, int position);  // -1 for a pop-up or a missing item
HMENU GetSubMenu(HMENU menu, int position);
int GetMenuStringW(HMENU menu, UINT item, LPWSTR buffer, int maxCount, UINT flags);
// Returns the previous state (MF_GRAYED, MF_DISABLED), -1 for a missing item.
BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable);
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
BOOL SetMenu(HWND hwnd, HMENU menu);
HMENU GetMenu(HWND hwnd);
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND hwnd, const RECT* rect);

constexpr BYTE FVIRTKEY = 0x01;
constexpr BYTE FSHIFT = 0x04;
constexpr BYTE FCONTROL = 0x08;
constexpr BYTE FALT = 0x10;
struct ACCEL {
    BYTE fVirt;
    WORD key;
    WORD cmd;
};
HACCEL CreateAcceleratorTableW(const ACCEL* entries, int count);
// An accelerator template (RT_ACCELERATOR) of the module.
HACCEL LoadAcceleratorsW(HINSTANCE instance, LPCWSTR name);
BOOL DestroyAcceleratorTable(HACCEL table);
// A key message matching an entry sends WM_COMMAND with the entry's command (high word 1) to the window
// and returns TRUE. Character entries match WM_CHAR, or WM_SYSCHAR when they ask for Alt; virtual-key
// entries match WM_KEYDOWN or WM_SYSKEYDOWN with exactly their Shift, Ctrl and Alt.
int TranslateAcceleratorW(HWND hwnd, HACCEL table, MSG* message);
