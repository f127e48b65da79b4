/*
 * Shows the program's modal dialogs through one dialog procedure. show puts the Yes/No flag and
 * the object in globals, and DialogBoxParamW passes the object to WM_INITDIALOG, which stores it
 * in the window's user data. WM_DESTROY deletes it. In between, a fixed set of messages goes to
 * the object's onMessage. Subclasses call BrandedDialog::onInitDialog first, then fill their own
 * controls.
 */
#include "kivrel/restore/ui/BrandedDialog.h"

#include "kivrel/restore/ui/TextTemplates.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "platform/gdi32/gdi32.h"
#include "platform/user32/dialog.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace Ulvo {

int brandedDialogYesNo = 0;

namespace {

// LoadStringW keeps room for the terminating null, so strings longer than 511 characters are cut.
constexpr int kStringBuffer = 512;

// The object handed to DialogBoxParamW until its dialog adopts it in WM_INITDIALOG: a dialog that could
// not be made leaves it to the caller to delete.
BrandedDialog* unadopted = nullptr;

}  // namespace

std::wstring loadDialogString(unsigned id) {
    wchar_t buffer[kStringBuffer];
    LoadStringW(ResourcesHelper::getModule(), id, buffer, kStringBuffer);
    return buffer;
}

BrandedDialog::~BrandedDialog() = default;

void BrandedDialog::onInitDialog(HWND dialog) {
    HICON icon = LoadIconW(ResourcesHelper::getModule(), MAKEINTRESOURCEW(140));
    // The icon is set on the window class, so it holds for every window of that class, not only
    // this dialog.
    SetClassLongPtrW(dialog, GCLP_HICON, reinterpret_cast<LONG_PTR>(icon));
    SetClassLongPtrW(dialog, GCLP_HICONSM, reinterpret_cast<LONG_PTR>(icon));
    SetWindowTextW(dialog, ResourcesHelper::loadTitle().c_str());
    if (brandedDialogYesNo) {
        SetDlgItemTextW(dialog, 1, loadDialogString(184).c_str());
        SetDlgItemTextW(dialog, 2, loadDialogString(185).c_str());
    }
    // A template without the picture control still gets the object; it draws nothing.
    m_brand = std::make_unique<AlphaBitmap>(141, GetDlgItem(dialog, 1060));
}

INT_PTR BrandedDialog::onMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    // Identifiers 1 and 2 are IDOK and IDCANCEL; Escape arrives as IDCANCEL, so it also ends the
    // dialog with 2.
    if (message == WM_COMMAND && (LOWORD(wParam) == 1 || LOWORD(wParam) == 2)) {
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

INT_PTR BrandedDialog::show(BrandedDialog* dialog, int templateId, HWND parent, int yesNo) {
    brandedDialogYesNo = yesNo;
    unadopted = dialog;
    INT_PTR result = DialogBoxParamW(ResourcesHelper::getModule(), MAKEINTRESOURCEW(WORD(templateId)), parent,
                                     brandedDialogProc, reinterpret_cast<LPARAM>(dialog));
    // A pointer still recorded here means WM_INITDIALOG never adopted the object, so no window
    // will delete it. In that case show deletes it; otherwise WM_DESTROY already has.
    if (unadopted == dialog)
        delete dialog;
    unadopted = nullptr;
    return result;
}

INT_PTR brandedDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // This is read before the switch, so during WM_INITDIALOG it is still null and the object
    // comes from lParam instead.
    auto* object = reinterpret_cast<BrandedDialog*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(dialog, GWLP_USERDATA, lParam);
        if (auto* created = reinterpret_cast<BrandedDialog*>(lParam)) {
            if (unadopted == created)
                unadopted = nullptr;
            created->onInitDialog(dialog);
        }
        return TRUE;
    case WM_DESTROY:
        // The user data is cleared before the delete, so any later message finds no object rather
        // than a deleted one.
        SetWindowLongPtrW(dialog, GWLP_USERDATA, 0);
        delete object;
        return FALSE;
    case WM_SETCURSOR:
    case WM_DRAWITEM:
    case WM_NOTIFY:
    case WM_COMMAND:
    case WM_TIMER:
    case WM_MOUSEMOVE:
    case WM_MOUSELEAVE:
        // Only these messages reach the object; all others return FALSE and get default dialog
        // handling.
        return object ? object->onMessage(dialog, message, wParam, lParam) : FALSE;
    }
    return FALSE;
}

void AboutDialog::onInitDialog(HWND dialog) {
    BrandedDialog::onInitDialog(dialog);
    SetDlgItemTextW(dialog, 1070, m_version);
    SetDlgItemTextW(dialog, 1071, ResourcesHelper::loadTitle().c_str());
}

void VantryHandoffDialog::onInitDialog(HWND dialog) {
    BrandedDialog::onInitDialog(dialog);
    wchar_t text[kStringBuffer] = L"";
    // The template's own text is read back so that its placeholder can become the title; anything
    // beyond 511 characters is lost.
    SendDlgItemMessageW(dialog, 1091, WM_GETTEXT, kStringBuffer, reinterpret_cast<LPARAM>(text));
    std::wstring replaced = text;
    replaceAll(replaced, L"%OXBRAE%", ResourcesHelper::loadTitle());
    SendDlgItemMessageW(dialog, 1091, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(replaced.c_str()));
    m_handoff = std::make_unique<VantryHandoffBitmap>(GetDlgItem(dialog, 1093));
    SetForegroundWindow(dialog);
}

void ErrorDialog::onInitDialog(HWND dialog) {
    BrandedDialog::onInitDialog(dialog);
    SetDlgItemTextW(dialog, 1059, m_message);
}

INT_PTR showErrorDialog(const wchar_t* message, HWND parent) {
    return BrandedDialog::show(new ErrorDialog(message), 139, parent, 0);
}

int showVantryHandoff() {
    // The owner window is never shown. It only gives the dialog a parent of the class named by
    // string 109, and it is destroyed once the dialog closes.
    HWND owner = CreateWindowExW(0, loadDialogString(109).c_str(), L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, 310, 190,
                                 nullptr, nullptr, ResourcesHelper::getModule(), nullptr);
    if (!owner)
        return 0;
    BrandedDialog::show(new VantryHandoffDialog, 161, owner, 0);
    DestroyWindow(owner);
    // The dialog's result is not passed on: 1 only says that the owner window could be made.
    return 1;
}

}  // namespace Ulvo
