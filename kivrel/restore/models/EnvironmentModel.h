#pragma once
// The application's root model: the restores known since start-up (one runs at a time), the restore
// selected in the wizard, and the signals through which the persister, the agent, the controllers and the
// user interface learn of them and of the end of the program.

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include "kivrel/restore/models/RestoreModel.h"

namespace Ulvo {

class UserModel;
struct SsoInfo;

class EnvironmentModel {
public:
    typedef std::shared_ptr<EnvironmentModel> ptr;
    typedef std::list<RestoreModel::ptr> RestoreList;

    boost::signals2::signal<void(std::shared_ptr<UserModel>)> userCreated;
    boost::signals2::signal<void(RestoreModel::ptr)> restoreAdded;
    boost::signals2::signal<void(RestoreModel::ptr)> restoreRemoved;
    boost::signals2::signal<void(RestoreModel::ptr)> restoreSelected;
    boost::signals2::signal<void(RestoreModel::ptr)> restoreDeselected;
    boost::signals2::signal<void()> quitting;
    // Emitted by the agent when it finds no active restore.
    boost::signals2::signal<void()> agentIdle;
    // Emitted by the user interface before it relaunches the program elevated.
    boost::signals2::signal<void()> restartRequested;

    EnvironmentModel();
    virtual ~EnvironmentModel();
    EnvironmentModel(const EnvironmentModel&) = delete;
    EnvironmentModel& operator=(const EnvironmentModel&) = delete;

    // A new user for a sign-in: status and launch record as start-up read the launch file (none: null);
    // emits userCreated with it. The environment does not keep it.
    std::shared_ptr<UserModel> newUser(int32_t ssoStatus, const SsoInfo* launch);
    // Appends the restore; starts it when nothing else is active and it can run. Drops the selection.
    void addRestoreModel(const RestoreModel::ptr& model);
    // Removes and cancels the restore, then starts the next one that can run.
    void removeRestoreModel(const RestoreModel::ptr& model);
    RestoreList getRestoreModels() const;
    // Stops the old selection's unfinished expansion when the selection moves to another restore.
    void setSelectedRestoreModel(const RestoreModel::ptr& model);
    RestoreModel::ptr getSelectedRestoreModel() const;
    // The first restore that is neither halted nor ended, started when it was pending; null when none.
    RestoreModel::ptr getActiveRestoreModel();
    // Stops every unfinished expansion, emits quitting, then posts the calling thread's quit message so
    // that its message loop ends.
    void quit();

    // Set once by start-up: the program runs elevated.
    std::atomic<bool> elevated{false};

private:
    void startNextRestore();

    mutable std::recursive_mutex m_lock;  // guards the list and the selection
    RestoreList m_restoreModels;
    RestoreModel::ptr m_selectedRestoreModel;
};

}  // namespace Ulvo
