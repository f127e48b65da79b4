#pragma once
// The options page (page 5): where the chosen restore's files go (the original location or a new
// folder), whether existing files are overwritten and whether an online restore's system state is
// restored too, with the restore's file count, download size and disk-issue warning. Next leads to the
// private-key page when the restore may need a private key, else to the confirm page.

#include <memory>
#include <vector>

#include "kivrel/restore/ui/WizardPanel.h"

namespace Ulvo {

class RestoreModel;
class UserModel;

class NewRestorePanel : public WizardPanel {
public:
    NewRestorePanel(int index, std::shared_ptr<UserModel> user);
    ~NewRestorePanel() override;

    void onDestroy() override { disconnectSignals(); }
    void onSetActive() override;
    void onWizardNext() override;
    void onWizardBack() override;
    void onQueryCancel() override;
    INT_PTR onCommand(WPARAM wParam, LPARAM lParam) override;
    INT_PTR onUserMessage(WPARAM wParam, LPARAM lParam) override;
    INT_PTR onTimer(WPARAM wParam, LPARAM lParam) override;
    virtual void disconnectSignals();

    // Shows the disk-issues dialog when the last check found issues; true when the wizard may go on.
    bool checkDiskIssues();

private:
    void refreshSummary();
    void browse();
    void onSystemStateClicked();

    std::shared_ptr<UserModel> m_user;
    std::shared_ptr<RestoreModel> m_restore;
    bool m_browseStarted = false;
    int m_programBits = 64;
    int m_systemBits = 64;
    std::vector<boost::signals2::connection> m_restoreConnections;
};

// The selected account's selected restore of the user; null when either is missing.
std::shared_ptr<RestoreModel> selectedRestoreOf(const std::shared_ptr<UserModel>& user);
// Whether Next from a restore with this encryption type needs the private-key page: any type but the
// service's own key (0), including one that could not be learned.
bool needsPrivateKey(int32_t encryptionType);

}  // namespace Ulvo
