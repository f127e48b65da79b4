#pragma once
// The confirm page (page 7): the details of the restore the user built, and Finish. An online restore
// is first reported "in_progress" to the account service and handed over only when the service took it;
// a local restore is handed over at once. Handing over adds the restore to the environment model (the
// persister stores it, the progress view shows it, the agent runs it) and ends the wizard.

#include <memory>
#include <mutex>
#include <vector>

#include "kivrel/restore/ui/WizardPanel.h"

namespace Ulvo {

class EnvironmentModel;
class RestoreModel;
class UserModel;

class ConfirmRestorePanel : public WizardPanel {
public:
    ConfirmRestorePanel(int index, std::shared_ptr<EnvironmentModel> environment, std::shared_ptr<UserModel> user);
    ~ConfirmRestorePanel() override;

    void onDestroy() override { disconnectSignals(); }
    void onSetActive() override;
    void onWizardNext() override;
    void onWizardBack() override;
    void onQueryCancel() override;
    INT_PTR onCommand(WPARAM wParam, LPARAM lParam) override;
    INT_PTR onUserMessage(WPARAM wParam, LPARAM lParam) override;
    virtual void disconnectSignals();

    void fillPage();
    bool checkDiskIssues();
    void stopStatusListening();

private:
    // The two slots on the adapter's status signals, dropped together from either thread.
    struct StatusListening {
        std::mutex lock;
        boost::signals2::connection reported, failed;
        void stop();
    };
    void listenForStatus();

    std::shared_ptr<EnvironmentModel> m_environment;
    std::shared_ptr<UserModel> m_user;
    std::shared_ptr<RestoreModel> m_restore;
    bool m_finishing = false;
    std::vector<boost::signals2::connection> m_restoreConnections;
    std::shared_ptr<StatusListening> m_status;
};

}  // namespace Ulvo
