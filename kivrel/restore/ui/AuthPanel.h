#pragma once
// The sign-in pages. AuthPanel (page 1) takes an e-mail address and a password; OAuthPanel (page 2)
// submits the single-sign-on token the user model got from a launch file and only shows a waiting text.
// The page that ran the sign-in coordinates what follows while other pages are shown: it follows the
// selected account's restore list and moves the wizard on when an account or a restore is chosen (one
// account and one restore lead straight to the options page).

#include <memory>
#include <vector>

#include "kivrel/restore/ui/WizardPanel.h"

namespace Ulvo {

class PartnerModel;
class RestoreModel;
class UserModel;

class AuthPanel : public WizardPanel {
public:
    AuthPanel(int index, std::shared_ptr<UserModel> user, int templateId = 140);
    ~AuthPanel() override;

    void onInitDialog() override;
    void onDestroy() override { disconnectSignals(); }
    void onSetActive() override;
    void onWizardNext() override;
    void onQueryCancel() override;
    INT_PTR onUserMessage(WPARAM wParam, LPARAM lParam) override;
    virtual void disconnectSignals();

protected:
    // Busy: no wizard button and no input; else Next.
    void setWaiting(bool waiting);
    void connectUserSignals();
    // Follows the user's selected account: its restore list, its failure and its selection.
    void followSelectedPartner();
    void onRestoreSelected();
    // String 156 with the service's web address.
    void showNoRestore();

    std::shared_ptr<UserModel> m_user;
    std::shared_ptr<PartnerModel> m_partner;
    std::shared_ptr<RestoreModel> m_selectedRestore;
    std::vector<boost::signals2::connection> m_userConnections;
    std::vector<boost::signals2::connection> m_partnerConnections;

private:
    void onPartnersChanged();
    void onRestoreListChanged();
    void onSignInFailed(LPARAM error);
};

class OAuthPanel : public AuthPanel {
public:
    OAuthPanel(int index, std::shared_ptr<UserModel> user);

    void onInitDialog() override;
    void onSetActive() override;
    void onWizardNext() override;
    INT_PTR onUserMessage(WPARAM wParam, LPARAM lParam) override;

private:
    void submitToken();
    // Back to the e-mail sign-in.
    void fallBack();

    bool m_requestInFlight = false;
};

}  // namespace Ulvo
