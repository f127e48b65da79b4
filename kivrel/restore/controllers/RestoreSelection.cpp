/*
 * Turns the wizard's model events into account-adapter requests, and the adapter's answers into
 * model updates. The constructor wires the environment's three signals and the adapter's seven
 * signals to handlers. A sign-in loads partners. A chosen partner fetches escrowed keys, and their
 * answer, or a thrown service error, leads to the restore-list request. A chosen restore gets the
 * adapter and its key settled, then expansion restarts. Every adapter request is skipped while a
 * local restore is held.
 */
#include "kivrel/restore/controllers/RestoreSelection.h"

#include "corvath/key_manager.h"
#include "corvath/vossic.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "kivrel/restore/ui/DeviceChangeWatcher.h"
#include "kivrel/restore/ui/LocalRestoreIds.h"
#include "kivrel/restore/ui/RestoreWizard.h"
#include "platform/resource.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"
#include "quarnel/log.h"

namespace Ulvo {

HWND mainWindow = nullptr;

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:selection");

RestoreSelection::RestoreSelection(EnvironmentModel::ptr environment, HWND parent)
    : m_environment(std::move(environment)), m_parent(parent), m_adapter(std::make_shared<AccountAdapter>()) {
    setRestoreIdEnvironment(m_environment);
    m_quitConnection = m_environment->quitting.connect([this] { detach(); });
    m_newUserConnection =
        m_environment->userCreated.connect([this](std::shared_ptr<UserModel> user) { onNewUser(std::move(user)); });
    m_restoreAddedConnection =
        m_environment->restoreAdded.connect([this](RestoreModel::ptr restore) { onRestoreAdded(std::move(restore)); });
    AccountAdapter& adapter = *m_adapter;
    // Each slot captures a raw this, so the destructor and detach disconnect all seven; the
    // adapter is shared through getAdapter and may outlive this controller.
    m_adapterConnections[0] =
        adapter.partnersLoaded.connect([this](const AccountAdapter::PartnerList& list) { onPartnersLoaded(list); });
    m_adapterConnections[1] =
        adapter.restoresLoaded.connect([this](const AccountAdapter::RestoreList& list) { onRestoresLoaded(list); });
    m_adapterConnections[2] = adapter.partnerListFailed.connect([this] { onPartnerListFailed(); });
    m_adapterConnections[3] = adapter.partnerListConnectionFailed.connect([this] { onPartnerListConnectionFailed(); });
    m_adapterConnections[4] = adapter.restoreListFailed.connect([this] { onRestoreListFailed(); });
    m_adapterConnections[5] =
        adapter.escrowedKeysLoaded.connect([this](const AccountAdapter::KeyMap& keys) { onEscrowedKeysLoaded(keys); });
    m_adapterConnections[6] =
        adapter.ckeyLoaded.connect([this](const AccountAdapter::KeyMap& keys) { onCKeyLoaded(keys); });
}

RestoreSelection::~RestoreSelection() {
    // No slot may reach a controller that is gone; the adapter's thread ends with the last holder of it.
    m_quitConnection.disconnect();
    m_newUserConnection.disconnect();
    m_restoreAddedConnection.disconnect();
    for (auto& connection : m_adapterConnections) connection.disconnect();
    m_authenticateConnection.disconnect();
    m_partnerChangedConnection.disconnect();
    m_restoreChangedConnection.disconnect();
}

void RestoreSelection::detach() {
    if (m_restore) {
        // A held restore stops expanding and stops being the environment's selection, though
        // m_restore itself keeps pointing at it.
        m_restore->stopExpansion();
        m_environment->setSelectedRestoreModel(nullptr);
    }
    m_restoreAddedConnection.disconnect();
    for (auto& connection : m_adapterConnections) connection.disconnect();
    m_authenticateConnection.disconnect();
    m_partnerChangedConnection.disconnect();
    m_restoreChangedConnection.disconnect();
    m_quitConnection.disconnect();
    m_newUserConnection.disconnect();
    // With the parent cleared, a wizard opened afterwards by a direct onNewUser call has no owner
    // window.
    m_parent = nullptr;
}

void RestoreSelection::closeWizard() {
    // The watcher, made on the wizard's window, is released before that window is destroyed.
    m_deviceWatcher.reset();
    if (m_wizardWindow) {
        ShowWindow(m_wizardWindow, SW_HIDE);
        DestroyWindow(m_wizardWindow);
        m_wizardWindow = nullptr;
    }
    m_wizard.reset();
}

void RestoreSelection::onNewUser(std::shared_ptr<UserModel> user) {
    // The previous user's signals are cut before m_user is replaced, so none of them reaches
    // handlers that now read the new user.
    m_authenticateConnection.disconnect();
    m_partnerChangedConnection.disconnect();
    m_user = std::move(user);
    m_authenticateConnection =
        m_user->authenticateRequested.connect([this](std::shared_ptr<UserModel> who) { onAuthenticate(std::move(who)); });
    m_partnerChangedConnection = m_user->selectedPartnerChanged.connect([this] { onSelectedPartnerChanged(); });
    // A wizard still open belongs to the previous user: it goes before the new one is shown.
    if (m_wizardWindow) closeWizard();
    m_wizard = std::make_shared<RestoreWizard>();
    m_wizardWindow = RestoreWizard::create(m_wizard, m_environment, m_user, m_parent);
    // On failure m_wizard stays set, but there is no window and no device watcher; the error code
    // is logged.
    if (!m_wizardWindow) {
        QUARNEL_LOG_ERROR(g_log) << "the wizard could not be opened: " << GetLastError();
        return;
    }
    wchar_t title[512] = L"";
    // The title comes from string resource 103 of the resources module and is truncated to the
    // 512-character buffer.
    LoadStringW(ResourcesHelper::getModule(), 103, title, 512);
    SendMessageW(m_wizardWindow, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(title));
    m_deviceWatcher = std::make_unique<DeviceChangeWatcher>(m_wizardWindow);
}

void RestoreSelection::onRestoreAdded(RestoreModel::ptr restore) {
    // Only the restore this controller holds is let go; a null or different restore is ignored,
    // and the environment's selection is not touched.
    if (restore && restore == m_restore) m_restore.reset();
}

// False when no restore is held, so adapter requests go ahead before any restore is chosen.
bool RestoreSelection::holdsLocalRestore() const { return m_restore && !m_restore->isOnlineRestore(); }

void RestoreSelection::onAuthenticate(std::shared_ptr<UserModel> user) {
    if (holdsLocalRestore()) return;
    try {
        // A null user from the signal falls back to the held user.
        m_adapter->loadPartners(user ? user : m_user);
    } catch (const Corvath::Vossic::VossicException&) {
        m_user->authenticationFailed(SERVICE_ERROR);
    }
}

void RestoreSelection::onSelectedPartnerChanged() {
    // The previous partner's restore signal is cut first; with no partner selected, it stays cut.
    m_restoreChangedConnection.disconnect();
    m_partner = m_user->getSelectedPartner();
    if (!m_partner) return;
    m_restoreChangedConnection = m_partner->selectedRestoreChanged.connect([this] { onSelectedRestoreChanged(); });
    if (holdsLocalRestore()) return;
    try {
        // The restore list follows once the keys are in (an empty key map after a failed fetch).
        m_adapter->getEscrowedKeys(m_user, m_partner);
    } catch (const Corvath::Vossic::VossicException&) {
        // A failed key fetch skips the keys and asks for the restore list straight away.
        requestRestoreList();
    }
}

void RestoreSelection::requestRestoreList() {
    if (holdsLocalRestore() || !m_partner) return;
    try {
        m_adapter->loadRestores(m_user, m_partner);
    } catch (const Corvath::Vossic::VossicException&) {
        m_partner->restoreListError();
    }
}

void RestoreSelection::onSelectedRestoreChanged() {
    m_restore = m_partner->getSelectedRestoreModel();
    if (!m_restore) return;
    m_restore->setVossicAdapter(m_adapter);
    m_environment->setSelectedRestoreModel(m_restore);
    // Keys already held settle the encryption type at once. An online restore without them fetches
    // its customer key, answered in onCKeyLoaded. A local restore without keys goes straight to
    // expansion, which restarts in every case, even before the key arrives.
    if (!m_user->getUserKeys().empty())
        m_restore->onEncryptionType(0, false);
    else if (m_restore->isOnlineRestore())
        m_adapter->loadCKey(m_user, m_partner, m_restore);
    m_restore->restartExpansion(true);
}

void RestoreSelection::onPartnersLoaded(const AccountAdapter::PartnerList& partners) {
    // Copied into the model's own list type; dropped when no user is held.
    if (m_user) m_user->setPartners(UserModel::PartnerList(partners.begin(), partners.end()));
}

void RestoreSelection::onRestoresLoaded(const AccountAdapter::RestoreList& restores) {
    if (m_partner) m_partner->setRestoreList(PartnerModel::RestoreList(restores.begin(), restores.end()));
}

void RestoreSelection::onPartnerListFailed() {
    if (m_user) m_user->authenticationFailed(SERVICE_ERROR);
}

void RestoreSelection::onPartnerListConnectionFailed() {
    if (m_user) m_user->authenticationFailed(REQUEST_ERROR);
}

void RestoreSelection::onRestoreListFailed() {
    if (m_partner) m_partner->restoreListError();
}

void RestoreSelection::onEscrowedKeysLoaded(const AccountAdapter::KeyMap& keys) {
    addKeys(keys);
    requestRestoreList();
}

void RestoreSelection::onCKeyLoaded(const AccountAdapter::KeyMap& keys) {
    if (!m_restore) return;
    // No customer key came back, so the restore asks for its encryption type instead.
    if (keys.empty()) {
        m_restore->requestEncryptionType();
        return;
    }
    addKeys(keys);
    m_restore->onEncryptionType(0, false);
}

void RestoreSelection::addKeys(const AccountAdapter::KeyMap& keys) {
    if (!m_user) return;
    for (const auto& [name, entry] : keys) {
        const auto& [type, key] = entry;
        m_user->addUserKey(3, key);
        if (type == "ckey") {
            std::string digest;
            // Only the digest output is requested; the other out-parameters are passed as null.
            Corvath::KeyManager::compressUserKey(key, &digest, nullptr, nullptr, nullptr, false);
            m_user->addUserKey(3, digest);
        }
    }
}

}  // namespace Ulvo
