#pragma once
// Drives the restore wizard headless, as a user would through its controls: the selection controller
// opens it on the environment's new-user signal, the driver pumps the thread's messages as the main loop
// does, types into the current page's controls, presses the sheet's buttons, and answers every modal
// dialog a page opens (the error, question and disk-issues dialogs), recording what each said.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kivrel/restore/controllers/RestoreSelection.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "platform/user32/types.h"

namespace WizardTest {

// A dialog a page showed: the text of its message control.
struct ShownDialog {
    std::wstring text;
};

class WizardDriver {
public:
    WizardDriver();
    ~WizardDriver();

    Ulvo::EnvironmentModel::ptr environment = std::make_shared<Ulvo::EnvironmentModel>();
    Ulvo::RestoreSelection::ptr selection;

    HWND sheet() const { return selection->getWizardWindow(); }
    HWND page() const;
    // The current page's index; -1 when the wizard has ended or is not open.
    int pageIndex() const;
    // Dispatches messages, answering dialogs, until the condition holds; false when it did not within the
    // bound (service calls are answered in far less).
    bool pumpUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds bound = std::chrono::seconds(60));
    bool waitForPage(int index) { return pumpUntil([&] { return pageIndex() == index; }); }
    // Dispatches what is queued now.
    void pump();

    // Replaces the control's text at once (a single-line edit tells its page of the change).
    void type(int control, const std::wstring& text);
    // Types the characters into the control as keys do, each telling the page of the change.
    void typeKeys(int control, const std::wstring& text);
    std::wstring text(int control) const;
    // A command from a control of the current page (a click, a list's notice).
    void command(int control, WORD notification);
    void next();
    void back();
    void finish();
    void cancel();
    DWORD buttonsEnabled() const;

    // The dialogs shown so far, oldest first; cleared by the test when it likes.
    std::vector<ShownDialog> dialogs;
    // The buttons the next dialogs are answered with (IDOK when none is left).
    std::vector<INT_PTR> answers;

private:
    UINT_PTR m_timer = 0;
};

// A text value of the product's settings key (the service hosts "bhost" and "thost").
void setProductSetting(const wchar_t* name, const std::string& value);

}  // namespace WizardTest
