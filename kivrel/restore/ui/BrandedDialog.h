#pragma once
// The program's own modal dialogs: a dialog template of the resource module shown with DialogBoxParamW,
// with the program's icon and title and the brand picture in its picture control 1060, driven by an object
// whose virtual operations receive the dialog's messages. The dialog owns its object from WM_INITDIALOG
// on and deletes it when the window is destroyed. UI thread only.

#include <memory>
#include <string>

#include "kivrel/restore/ui/AlphaBitmap.h"
#include "platform/user32/types.h"

namespace Ulvo {

class BrandedDialog {
public:
    BrandedDialog() = default;
    virtual ~BrandedDialog();
    BrandedDialog(const BrandedDialog&) = delete;
    BrandedDialog& operator=(const BrandedDialog&) = delete;

    // Icon 140 for the dialog's class, the program's title, "Yes" and "No" on buttons 1 and 2 when the
    // dialog was shown with the Yes/No flag, and the brand picture (bitmap 141) on control 1060.
    virtual void onInitDialog(HWND dialog);
    // Non-zero when handled: OK and Cancel end the dialog with their identifier.
    virtual INT_PTR onMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

    // Shows the dialog of the template modally; the dialog owns the object from this call on.
    static INT_PTR show(BrandedDialog* dialog, int templateId, HWND parent, int yesNo);

protected:
    std::unique_ptr<AlphaBitmap> m_brand;
};

// The dialog procedure of every branded dialog.
INT_PTR brandedDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// The Yes/No flag the next WM_INITDIALOG reads.
extern int brandedDialogYesNo;
// A string of the resource module, loaded into 512 characters as the dialogs load theirs.
std::wstring loadDialogString(unsigned id);

class AboutDialog : public BrandedDialog {
public:
    explicit AboutDialog(const wchar_t* version) : m_version(version) {}
    void onInitDialog(HWND dialog) override;

private:
    const wchar_t* m_version;  // the caller's buffer
};

class VantryHandoffDialog : public BrandedDialog {
public:
    void onInitDialog(HWND dialog) override;

private:
    std::unique_ptr<VantryHandoffBitmap> m_handoff;  // goes before the brand picture
};

class ErrorDialog : public BrandedDialog {
public:
    explicit ErrorDialog(const wchar_t* message) : m_message(message) {}
    void onInitDialog(HWND dialog) override;

private:
    const wchar_t* m_message;  // the caller's
};

// The error message with OK (template 139): 1 for OK, 2 for Cancel or Escape.
INT_PTR showErrorDialog(const wchar_t* message, HWND parent);
// The hand-off dialog over a hidden window of the main window's class; 0 when that window cannot be made.
int showVantryHandoff();

}  // namespace Ulvo
