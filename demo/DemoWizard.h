#pragma once
// What the restore wizard and its selection controller do for an online restore, as plain steps: sign the
// user in through the account-service adapter, take an account with its escrowed keys and its ready
// restores, select a restore (adapter attached, selected in the environment, key or encryption type
// settled, expansion started), set its destination, wait for the expansion, and confirm it (handed to the
// environment, which keeps and starts it, then reported "in_progress"). Each step blocks until the service answered
// and throws DemoFailure when the restore cannot go on, Interrupted on Ctrl-C.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kivrel/restore/lib/AccountAdapter.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"

namespace UlvoDemo {

class DemoWizard {
public:
    explicit DemoWizard(Ulvo::EnvironmentModel::ptr environment);
    ~DemoWizard();
    DemoWizard(const DemoWizard&) = delete;
    DemoWizard& operator=(const DemoWizard&) = delete;

    void signIn(const std::string& email, const std::string& password);
    // The user's first account; its escrowed keys become the user's keys.
    void chooseAccount();
    // The ready restore with the id, or the account's first one.
    void chooseRestore(std::optional<int32_t> restoreId);
    // The options page: the destination, and existing files replaced (a second run writes them again).
    void setDestination(const std::string& folder);
    void waitForExpansion();
    Ulvo::RestoreModel::ptr confirm();

private:
    // The keys of a key map as the user's, as the selection controller adds them.
    void addKeys(const Ulvo::AccountAdapter::KeyMap& keys);
    void settleEncryptionType();

    const Ulvo::EnvironmentModel::ptr m_environment;
    const std::shared_ptr<Ulvo::AccountAdapter> m_adapter;
    std::shared_ptr<Ulvo::UserModel> m_user;
    std::shared_ptr<Ulvo::PartnerModel> m_partner;
    Ulvo::RestoreModel::ptr m_restore;
};

}  // namespace UlvoDemo
