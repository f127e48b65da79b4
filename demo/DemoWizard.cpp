#include "demo/DemoWizard.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "corvath/key_manager.h"
#include "corvath/vossic.h"
#include "demo/Answer.h"
#include "demo/ProgressReport.h"
#include "quarnel/string.h"

namespace UlvoDemo {

using Ulvo::AccountAdapter;

namespace {

void say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace

DemoWizard::DemoWizard(Ulvo::EnvironmentModel::ptr environment)
    : m_environment(std::move(environment)), m_adapter(std::make_shared<AccountAdapter>()) {}

DemoWizard::~DemoWizard() {
    // As the controller's detach: an expansion of a restore never confirmed stops with the driver.
    if (m_restore && !m_restore->confirmed) {
        m_restore->stopExpansion();
        m_environment->setSelectedRestoreModel(nullptr);
    }
}

void DemoWizard::signIn(const std::string& email, const std::string& password) {
    m_user = m_environment->newUser(Ulvo::SSO_NONE, nullptr);
    auto answer = std::make_shared<Answer<AccountAdapter::PartnerList>>();
    boost::signals2::scoped_connection loaded =
        m_adapter->partnersLoaded.connect([answer](const AccountAdapter::PartnerList& list) { answer->set(list); });
    boost::signals2::scoped_connection refused =
        m_adapter->partnerListFailed.connect([answer] { answer->fail("the account service refused the sign-in"); });
    // An HTTP failure too, such as the 401 of a wrong password: the log has the error code.
    boost::signals2::scoped_connection unreachable = m_adapter->partnerListConnectionFailed.connect(
        [answer] { answer->fail("the request failed (a wrong e-mail or password, or no connection; see the log)"); });
    // The sign-in page asks the user model; the controller turns its request into the partner-list job.
    boost::signals2::scoped_connection requested = m_user->authenticateRequested.connect(
        [this](std::shared_ptr<Ulvo::UserModel> user) { m_adapter->loadPartners(user); });
    m_user->authenticate(Quarnel::toUtf16(email), Quarnel::toUtf16(password));
    m_user->setPartners(answer->wait("signing in"));
    say("signed in as " + Quarnel::toUtf8(m_user->username));
}

void DemoWizard::chooseAccount() {
    const Ulvo::UserModel::PartnerList partners = m_user->getPartners();
    if (partners.empty()) throw DemoFailure("the user has no accounts");
    m_partner = partners.front();
    m_user->setSelectedPartner(m_partner);
    say("account " + Quarnel::toUtf8(m_partner->partnerName) + " (" + std::to_string(m_partner->partnerId) + ")");

    // The escrowed keys come first; a failed fetch gives an empty map and the restore list is asked all the same.
    auto keys = std::make_shared<Answer<AccountAdapter::KeyMap>>();
    boost::signals2::scoped_connection keysLoaded =
        m_adapter->escrowedKeysLoaded.connect([keys](const AccountAdapter::KeyMap& map) { keys->set(map); });
    try {
        m_adapter->getEscrowedKeys(m_user, m_partner);
        addKeys(keys->wait("fetching the escrowed keys"));
    } catch (const Corvath::Vossic::VossicException&) {
    }

    auto restores = std::make_shared<Answer<AccountAdapter::RestoreList>>();
    boost::signals2::scoped_connection listed = m_adapter->restoresLoaded.connect(
        [restores](const AccountAdapter::RestoreList& list) { restores->set(list); });
    boost::signals2::scoped_connection failed =
        m_adapter->restoreListFailed.connect([restores] { restores->fail("the restore list could not be loaded"); });
    m_adapter->loadRestores(m_user, m_partner);
    m_partner->setRestoreList(restores->wait("loading the restores"));
}

void DemoWizard::addKeys(const AccountAdapter::KeyMap& keys) {
    for (const auto& [name, entry] : keys) {
        const auto& [type, key] = entry;
        m_user->addUserKey(3, key);
        if (type == "ckey") {
            std::string digest;
            Corvath::KeyManager::compressUserKey(key, &digest, nullptr, nullptr, nullptr, false);
            m_user->addUserKey(3, digest);
        }
    }
    if (!keys.empty()) say("keys from the account service: " + std::to_string(keys.size()));
}

void DemoWizard::chooseRestore(std::optional<int32_t> restoreId) {
    const Ulvo::PartnerModel::RestoreList restores = m_partner->getRestoreList();
    for (const Ulvo::RestoreModel::ptr& restore : restores) {
        if (restoreId && restore->getRestoreId() != *restoreId) continue;
        m_restore = restore;
        break;
    }
    if (!m_restore) {
        std::string ready;
        for (const Ulvo::RestoreModel::ptr& restore : restores) ready += " " + std::to_string(restore->getRestoreId());
        throw DemoFailure(restoreId ? "no ready restore " + std::to_string(*restoreId) + " (ready:" +
                                          (ready.empty() ? " none" : ready) + ")"
                                    : std::string("the account has no ready restore"));
    }
    m_partner->setSelectedRestoreModel(m_restore);
    m_restore->setVossicAdapter(m_adapter);
    m_environment->setSelectedRestoreModel(m_restore);
    settleEncryptionType();
    m_restore->restartExpansion(true);
    say("restore " + std::to_string(m_restore->getRestoreId()) + " \"" + Quarnel::toUtf8(m_restore->getRestoreName()) +
        "\" of " + Quarnel::toUtf8(m_restore->getMachineName()));
}

void DemoWizard::settleEncryptionType() {
    if (m_user->getUserKeys().empty()) {
        // No escrowed key: the machine's customer key, when the service names one.
        auto answer = std::make_shared<Answer<AccountAdapter::KeyMap>>();
        boost::signals2::scoped_connection loaded =
            m_adapter->ckeyLoaded.connect([answer](const AccountAdapter::KeyMap& map) { answer->set(map); });
        m_adapter->loadCKey(m_user, m_partner, m_restore);
        const AccountAdapter::KeyMap keys = answer->wait("fetching the customer key");
        if (keys.empty()) {
            m_restore->requestEncryptionType();
            return;
        }
        addKeys(keys);
    }
    m_restore->onEncryptionType(0, false);
}

void DemoWizard::setDestination(const std::string& folder) {
    m_restore->setDestination(Quarnel::toUtf16(folder));
    m_restore->overwriteExisting = true;
}

void DemoWizard::waitForExpansion() {
    while (!m_restore->expandedBeforeConfirm) {
        if (interrupted()) throw Interrupted();
        if (m_restore->isHalted() || m_restore->isEnded())
            throw DemoFailure("the restore could not be expanded: " + stateName(m_restore->getState()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    say("expanded: " + std::to_string(m_restore->getTotalFileCount()) + " files, " +
        formatBytes(m_restore->getTotalSize()));
}

Ulvo::RestoreModel::ptr DemoWizard::confirm() {
    if (m_restore->confirmExpansion()) m_restore->addVssRestoreDummyFile();
    const unsigned long id = static_cast<unsigned long>(m_restore->getRestoreId());
    auto answer = std::make_shared<Answer<bool>>();
    boost::signals2::scoped_connection reported =
        m_adapter->restoreStatusUpdated.connect([answer, id](unsigned long restore, const std::string& status) {
            if (restore == id && status == "in_progress") answer->set(true);
        });
    boost::signals2::scoped_connection failed = m_adapter->restoreStatusFailed.connect(
        [answer, id](unsigned long restore, const std::string& status, OxbraeErrorCode code) {
            if (restore == id && status == "in_progress")
                answer->fail("the account service did not take the restore (error " +
                             std::to_string(static_cast<int32_t>(code)) + ")");
        });
    m_restore->reportStatus("in_progress");
    answer->wait("starting the restore");
    m_environment->addRestoreModel(m_restore);
    return m_restore;
}

}  // namespace UlvoDemo
