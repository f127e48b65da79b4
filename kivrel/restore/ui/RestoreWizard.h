#pragma once
// The restore wizard: a modeless wizard sheet of eight pages (device packages, e-mail sign-in, token
// sign-in, account choice, restore choice, options, private key, confirm) made from the resource module's
// page templates. The selection controller makes one for every new user and owns it; the sheet's window
// belongs to the main window's message loop. UI thread only.

#include <memory>

#include "platform/user32/types.h"

namespace Ulvo {

class EnvironmentModel;
class UserModel;
class WizardPanel;

class RestoreWizard {
public:
    static constexpr int kPages = 8;

    RestoreWizard();
    // Releases the pages from the last to the first.
    ~RestoreWizard();
    RestoreWizard(const RestoreWizard&) = delete;
    RestoreWizard& operator=(const RestoreWizard&) = delete;

    // Builds the pages into the wizard and opens the sheet, owned by the parent, on the page the user
    // needs first: the device page for a device restore of the menu, the options page for another local
    // restore, the token page for a user with a single-sign-on token, else the e-mail sign-in. The sheet's
    // window, or null when it cannot be made.
    static HWND create(const std::shared_ptr<RestoreWizard>& wizard, const std::shared_ptr<EnvironmentModel>& environment,
                       const std::shared_ptr<UserModel>& user, HWND parent);

    WizardPanel* page(int index) const { return m_pages[index].get(); }

private:
    std::shared_ptr<WizardPanel> m_pages[kPages];
};

}  // namespace Ulvo
