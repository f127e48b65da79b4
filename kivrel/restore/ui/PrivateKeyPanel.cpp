/*
 * The wizard's private-key page. Each time it is shown it follows the user's selected restore. On
 * Next it applies the typed or imported key to that restore, staying on the page with the error
 * when that fails.
 */
#include "kivrel/restore/ui/PrivateKeyPanel.h"

#include "kivrel/restore/models/UserModel.h"
#include "kivrel/restore/ui/BrandedDialog.h"
#include "kivrel/restore/ui/KeyEntry.h"
#include "kivrel/restore/ui/NewRestorePanel.h"
#include "platform/user32/controls.h"
#include "platform/user32/window.h"

namespace Ulvo {

PrivateKeyPanel::PrivateKeyPanel(int index, std::shared_ptr<UserModel> user)
    : WizardPanel(index, 156), m_user(std::move(user)) {}

void PrivateKeyPanel::onInitDialog() {
    SetDlgItemTextW(m_window, 1059, loadDialogString(188).c_str());
    // keyFileImported is shared with the key dialogs; clearing it keeps an earlier import from
    // counting here.
    keyFileImported = false;
}

void PrivateKeyPanel::onDestroy() {
    clearKeyText(m_window, 1065);
    disconnectSignals();
}

void PrivateKeyPanel::onSetActive() {
    std::shared_ptr<RestoreModel> restore = selectedRestoreOf(m_user);
    if (restore != m_restore) {
        disconnectSignals();
        m_restore = restore;
    }
    enableBackNext();
}

void PrivateKeyPanel::onWizardNext() {
    if (unsigned error = applyKeyFromDialog(m_window, m_restore, true)) {
        showMessage(error);
        stay();
    }
}

void PrivateKeyPanel::onQueryCancel() { m_user->cancel(); }

INT_PTR PrivateKeyPanel::onCommand(WPARAM wParam, LPARAM) {
    if (LOWORD(wParam) == 1038 && HIWORD(wParam) == BN_CLICKED) {
        importKeyFile(m_window);
        return 1;
    }
    // Typing after an import drops the imported file and clears its name field.
    if (LOWORD(wParam) == 1065 && HIWORD(wParam) == EN_CHANGE && keyFileImported) {
        keyFileImported = false;
        SetDlgItemTextW(m_window, 1063, L"");
    }
    return 0;
}

}  // namespace Ulvo
