/*
 * Keeps the ordered list of restore models and the selected one under a recursive lock, and starts
 * restores one after another. The first model that is neither ended nor halted is the active one;
 * adding a model and removing one both lead to starting the next runnable model. Signals and calls
 * into models (start, cancel, stopExpansion) happen outside the lock.
 */
#include "kivrel/restore/models/EnvironmentModel.h"

#include "kivrel/restore/models/UserModel.h"
#include "platform/user32/message.h"
#include "quarnel/log.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:environmentmodel");

EnvironmentModel::EnvironmentModel() = default;

EnvironmentModel::~EnvironmentModel() {
    // Deselecting stops the selected model's unfinished expansion and emits restoreDeselected.
    setSelectedRestoreModel(nullptr);
}

std::shared_ptr<UserModel> EnvironmentModel::newUser(int32_t ssoStatus, const SsoInfo* launch) {
    QUARNEL_LOG_TRACE(g_log) << this << " new user";
    auto user = std::make_shared<UserModel>(ssoStatus, launch ? std::optional<SsoInfo>(*launch) : std::nullopt);
    userCreated(user);
    return user;
}

void EnvironmentModel::addRestoreModel(const RestoreModel::ptr& model) {
    RestoreModel::ptr active = getActiveRestoreModel();
    // Decided before the model is added, so the new model starts only when no other is active.
    // Reading the active model may itself start a pending one.
    bool startIt = !active && !model->isEnded() && !model->isHalted();
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_restoreModels.push_back(model);
    }
    restoreAdded(model);
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // The selection is cleared directly, without stopExpansion or restoreDeselected.
        m_selectedRestoreModel.reset();
    }
    if (startIt) model->start(false);
}

void EnvironmentModel::removeRestoreModel(const RestoreModel::ptr& model) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_restoreModels.remove(model);
    }
    restoreRemoved(model);
    // Cancelled after it has left the list, so startNextRestore cannot pick it again.
    model->cancel();
    startNextRestore();
}

// A model is started outside the lock: its state-change slots (the persister's) must not run under it.
void EnvironmentModel::startNextRestore() {
    RestoreModel::ptr next;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        for (const RestoreModel::ptr& model : m_restoreModels) {
            // A running model earlier in the list keeps any later model from starting.
            if (model->getState() == RUNNING) return;
            if (model->isEnded() || model->isHalted()) continue;
            next = model;
            break;
        }
    }
    if (next) next->start(false);
}

EnvironmentModel::RestoreList EnvironmentModel::getRestoreModels() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_restoreModels;
}

void EnvironmentModel::setSelectedRestoreModel(const RestoreModel::ptr& model) {
    RestoreModel::ptr old;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        old = m_selectedRestoreModel;
        m_selectedRestoreModel = model;
    }
    // Choosing the selected model again emits no deselection, but emits restoreSelected again.
    if (old && old != model) {
        if (!old->expansionCompleted.load()) old->stopExpansion();
        restoreDeselected(old);
    }
    if (model) restoreSelected(model);
}

RestoreModel::ptr EnvironmentModel::getSelectedRestoreModel() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_selectedRestoreModel;
}

RestoreModel::ptr EnvironmentModel::getActiveRestoreModel() {
    RestoreModel::ptr active;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        for (const RestoreModel::ptr& model : m_restoreModels) {
            if (!model->isHalted() && !model->isEnded()) {
                active = model;
                break;
            }
        }
    }
    // A pending active model is started as a side effect of merely asking for it.
    if (active && active->getState() == PENDING) active->start(false);
    return active;
}

void EnvironmentModel::quit() {
    QUARNEL_LOG_TRACE(g_log) << this << " quit, subprocess: " << static_cast<void*>(nullptr);
    for (const RestoreModel::ptr& model : getRestoreModels()) {
        if (!model->expansionCompleted.load()) model->stopExpansion();
    }
    quitting();
    // Posted after the quitting signal, so its slots run before the message loop ends.
    PostQuitMessage(0);
}

}  // namespace Ulvo
