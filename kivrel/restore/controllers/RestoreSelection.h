#pragma once
// The controller behind the restore wizard. It opens a wizard for every user the environment model
// announces and carries the user's choices in it to the account service through an account-service
// adapter of its own: a sign-in becomes a partner-list request, a chosen partner an escrowed-key request
// followed by a restore-list request, a chosen restore gets the adapter, becomes the environment's
// selected restore, has its key or encryption type settled and starts expanding. The adapter's answers,
// which arrive on the adapter's thread, become model updates; the pages only read the models.
//
// Held by a shared pointer for the life of one wizard: start-up replaces it with a fresh one each time a
// wizard ends. The UI thread replaces the held user, partner and restore; the adapter's thread only reads
// them while answering the request the UI thread scheduled.

#include <boost/signals2/connection.hpp>

#include <memory>

#include "kivrel/restore/lib/AccountAdapter.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "platform/user32/types.h"

namespace Ulvo {

class DeviceChangeWatcher;
class PartnerModel;
class RestoreWizard;
class UserModel;

// The main window; the owner of every wizard. Written by start-up on the UI thread before the first
// controller is made.
extern HWND mainWindow;

class RestoreSelection : public std::enable_shared_from_this<RestoreSelection> {
public:
    typedef std::shared_ptr<RestoreSelection> ptr;

    // The parent is the owner of the wizards this controller opens (the main window unless a test says
    // otherwise).
    explicit RestoreSelection(EnvironmentModel::ptr environment, HWND parent = mainWindow);
    ~RestoreSelection();
    RestoreSelection(const RestoreSelection&) = delete;
    RestoreSelection& operator=(const RestoreSelection&) = delete;

    // Drops every connection to the models and the adapter (the environment's quit signal, and start-up
    // before it replaces the controller). Does not close the wizard.
    void detach();
    // Hides and destroys the wizard's window when there is one, then releases the wizard.
    void closeWizard();
    // The wizard's property sheet; null while none is open.
    HWND getWizardWindow() const { return m_wizardWindow; }

    // The environment's new-user signal: the wizard for that user.
    void onNewUser(std::shared_ptr<UserModel> user);
    // The environment's restore-added signal: the held restore, once handed over, is let go.
    void onRestoreAdded(RestoreModel::ptr restore);
    void onAuthenticate(std::shared_ptr<UserModel> user);
    void onSelectedPartnerChanged();
    void onSelectedRestoreChanged();

    // The adapter's answers, on its thread.
    void onPartnersLoaded(const AccountAdapter::PartnerList& partners);
    void onRestoresLoaded(const AccountAdapter::RestoreList& restores);
    void onPartnerListFailed();
    void onPartnerListConnectionFailed();
    void onRestoreListFailed();
    void onEscrowedKeysLoaded(const AccountAdapter::KeyMap& keys);
    void onCKeyLoaded(const AccountAdapter::KeyMap& keys);

    const std::shared_ptr<AccountAdapter>& getAdapter() const { return m_adapter; }

private:
    // A local restore held: the account service has nothing to do for it.
    bool holdsLocalRestore() const;
    void requestRestoreList();
    // Each key as the user's kind-3 key; a customer key ("ckey") also in its digest form.
    void addKeys(const AccountAdapter::KeyMap& keys);

    const EnvironmentModel::ptr m_environment;
    std::shared_ptr<UserModel> m_user;
    std::shared_ptr<PartnerModel> m_partner;
    RestoreModel::ptr m_restore;
    std::shared_ptr<RestoreWizard> m_wizard;
    HWND m_parent;
    const std::shared_ptr<AccountAdapter> m_adapter;
    HWND m_wizardWindow = nullptr;
    // Tells the open wizard's pages of volumes that come and go.
    std::unique_ptr<DeviceChangeWatcher> m_deviceWatcher;

    boost::signals2::connection m_quitConnection, m_newUserConnection, m_restoreAddedConnection;
    boost::signals2::connection m_adapterConnections[7];
    boost::signals2::connection m_authenticateConnection, m_partnerChangedConnection;
    boost::signals2::connection m_restoreChangedConnection;
};

}  // namespace Ulvo
