#pragma once
// The first page of a restore from a drive the service shipped (page 0): the encrypted packages found in
// the root folders of the local drives, all selected, and the shipping key. Next checks that the key
// opens every selected package and builds the device restore from them. The typed key is wiped from the
// page once it has been used and when the page goes.

#include <memory>
#include <string>
#include <vector>

#include "kivrel/restore/ui/WizardPanel.h"

namespace Ulvo {

class UserModel;

class ChooseAesTarPanel : public WizardPanel {
public:
    ChooseAesTarPanel(int index, std::shared_ptr<UserModel> user);
    ~ChooseAesTarPanel() override;

    void onDestroy() override;
    void onSetActive() override;
    void onWizardNext() override;
    void onQueryCancel() override;
    void onDeviceChange() override;
    INT_PTR onCommand(WPARAM wParam, LPARAM lParam) override;

    void refreshPackages();
    void updateButtons();
    // Success, or failure with the text to show (none when there was nothing to check).
    bool createDeviceRestore(std::wstring& failure);

    // Where the drive scan reads the mount table and the block devices (a test's fixture).
    static std::string mountTable;
    static std::string blockDevices;

private:
    // The key of edit 1109: at most 39 characters, trimmed.
    std::string keyText() const;

    std::shared_ptr<UserModel> m_user;
    std::vector<std::wstring> m_packages;
};

}  // namespace Ulvo
