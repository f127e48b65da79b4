#pragma once
// Dialogs built from dialog templates: the dialog window of class "#32770" with its dialog procedure, its
// controls placed from dialog units, modal and modeless forms, keyboard navigation (IsDialogMessageW: Tab
// and Shift+Tab through the WS_TABSTOP controls in template order, arrows inside a group, Return to the
// default button, Escape to IDCANCEL, Alt and a control's "&" letter to that control) and default
// buttons.

#include <cstddef>
#include <string>

#include "platform/user32/dialog_template.h"
#include "platform/user32/types.h"

// The dialog procedure sees each message first; when it returns FALSE the dialog's default handling
// follows. For a handled message the result is DWLP_MSGRESULT, except for WM_INITDIALOG whose result is
// the procedure's own.
LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// A modal dialog's loop ends after the current message and DialogBoxParamW returns the result; a
// modeless dialog is hidden.
BOOL EndDialog(HWND dialog, INT_PTR result);
// True for every message meant for the dialog or one of its controls: the call has handled, translated
// and dispatched it, and the caller's loop must not.
BOOL IsDialogMessageW(HWND dialog, MSG* message);
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);
HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous);
// Dialog units to pixels with the dialog's font: x by a quarter of the average character width, y by an
// eighth of the character height.
BOOL MapDialogRect(HWND dialog, RECT* rect);

// The dialog template of that name in a resource module (platform/resource.h), as
// Platform::createDialogFromTemplate and Platform::dialogBoxFromTemplate make it. A missing template fails
// with the resource look-up's error: NULL, or -1 from DialogBoxParamW.
HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param);
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param);

namespace Platform {

// The average character width and the height of a dialog font of that size when nothing can measure a
// real one: those of the 8-point shell dialog font at 96 dots per inch, scaled.
POINT dialogBaseUnits(WORD pointSize);
// The base units of the dialog font of that face and size as the display measures it (the average width
// of the alphabet and the line height), or the fixed ones above when nothing measures fonts.
POINT dialogBaseUnits(const std::wstring& face, WORD pointSize);
// The character height in pixels of a dialog font of that size, at 96 dots per inch.
int dialogFontHeight(WORD pointSize);

// The dialog described by a template of size bytes: created with its controls, given WM_INITDIALOG with
// param, shown when its style says so. NULL with ERROR_INVALID_DATA for a damaged template, or when a
// control cannot be made.
HWND createDialogFromTemplate(const void* data, size_t size, HINSTANCE instance, HWND parent, DLGPROC proc,
                              LPARAM param);
// The same dialog run modally: the owner is disabled while the dialog's own message loop runs, and the
// call returns what EndDialog was given; -1 when the dialog cannot be made. A WM_QUIT met in the loop
// ends the dialog with 0 and is posted again for the caller's loop.
INT_PTR dialogBoxFromTemplate(const void* data, size_t size, HINSTANCE instance, HWND parent, DLGPROC proc,
                              LPARAM param);

}  // namespace Platform
