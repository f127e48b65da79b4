#pragma once
// The private-key page (page 6), shown after the options page when the restore may be encrypted with a
// private key: the key typed as text or read from a key file, applied before the confirm page.

#include <memory>

#include "kivrel/restore/ui/WizardPanel.h"

namespace Ulvo {

class RestoreModel;
class UserModel;

class PrivateKeyPanel : public WizardPanel {
public:
    PrivateKeyPanel(int index, std::shared_ptr<UserModel> user);

    void onInitDialog() override;
    void onDestroy() override;
    void onSetActive() override;
    void onWizardNext() override;
    void onQueryCancel() override;
    INT_PTR onCommand(WPARAM wParam, LPARAM lParam) override;
    virtual void disconnectSignals() {}

private:
    std::shared_ptr<UserModel> m_user;
    std::shared_ptr<RestoreModel> m_restore;
};

}  // namespace Ulvo
