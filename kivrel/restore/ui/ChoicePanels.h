#pragma once
// The account choice (page 3) and the restore choice (page 4), shown when the sign-in found more than
// one candidate. Neither waits for anything: each writes the choice into the models, and the sign-in
// page that coordinates moves the wizard on when the model's selection signal arrives.

#include <memory>

#include "kivrel/restore/ui/WizardPanel.h"

namespace Ulvo {

class UserModel;

class ChoosePartnerPanel : public WizardPanel {
public:
    ChoosePartnerPanel(int index, std::shared_ptr<UserModel> user);

    void onSetActive() override;
    void onWizardNext() override;
    void onWizardBack() override;
    void onQueryCancel() override;
    INT_PTR onCommand(WPARAM wParam, LPARAM lParam) override;

private:
    void choose();

    std::shared_ptr<UserModel> m_user;
};

class ChooseRestorePanel : public WizardPanel {
public:
    ChooseRestorePanel(int index, std::shared_ptr<UserModel> user);

    void onSetActive() override;
    void onWizardNext() override;
    void onWizardBack() override;
    void onQueryCancel() override;
    INT_PTR onCommand(WPARAM wParam, LPARAM lParam) override;

private:
    void choose();

    std::shared_ptr<UserModel> m_user;
};

}  // namespace Ulvo
