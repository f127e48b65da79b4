#pragma once
// The one worker thread that drives restores. Once a second it asks the environment model for the active
// restore and hands every queued file of an online restore to the restore's storage adapter on its own
// I/O manager, at most kMaxFilesInFlight at a time and spread over the download channels; the outcome of
// each file comes back through fileRestoredCallback (FileCompletion.cpp). It watches every online restore
// it worked on and stops and drops the restore's adapter as soon as the restore halts or ends.
// Logger: "restore:restoreagent".
//
// Soundness rules kept here: no file is scheduled unless its restore has an adapter (otherwise the file
// is requeued); the in-flight units are closed only after the I/O manager has stopped, so no completion
// touches them afterwards; every state slot is disconnected when the agent winds up, so none reaches a
// destroyed agent.

#include <array>
#include <atomic>
#include <boost/signals2/connection.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kivrel/restore/controllers/RestoreAgentUnits.h"
#include "kivrel/restore/controllers/RestoreFile.h"
#include "kivrel/restore/lib/Thread.h"
#include "kivrel/restore/models/RestoreModel.h"

namespace Quarnel {
class IOManager;
}

namespace Ulvo {

class EnvironmentModel;
class ZephalClientAdapterIF;

class RestoreAgent : public Thread {
public:
    static constexpr int32_t kDownloadChannels = RestoreModel::kDownloadChannels;
    static constexpr int32_t kIoThreads = 3;
    static constexpr int32_t kMaxFilesInFlight = 100 * kDownloadChannels;
    static constexpr size_t kChannelCap = 100;
    // TLS failures in a row (a storage certificate that does not verify) after which a restore halts.
    static constexpr int32_t kTlsFailureLimit = 5;

    enum CompletionAction : int32_t { REQUEUE = 0, COMPLETE = 1, SKIP = 2 };

    explicit RestoreAgent(std::shared_ptr<EnvironmentModel> environment);
    ~RestoreAgent() override;

    // Clears the running flag and wakes a pass that waits for a unit.
    void stop() override;

    // Decides what becomes of a finished file from its lastError (FileCompletion.cpp).
    void fileRestoredCallback(RestoreFile file, std::shared_ptr<RestoreModel> model);
    // Carries the decision out and gives the file's unit back.
    void handleFileCompletion(RestoreFile& file, const std::shared_ptr<RestoreModel>& model,
                              CompletionAction action);

    void clearPrivateKeyFailures();
    int32_t privateKeyFailureCount();
    void countPrivateKeyFailure();
    void clearPermissionFailures();
    int32_t permissionFailureCount();
    void countPermissionFailure();

    // The restore's storage adapter while the agent holds one for it.
    std::shared_ptr<ZephalClientAdapterIF> adapterOf(const std::shared_ptr<RestoreModel>& model);

protected:
    DWORD run() override;
    // A new adapter for a restore, initialised with the user's sign-on and keys; null when the restore's
    // partner or user is gone.
    virtual std::shared_ptr<ZephalClientAdapterIF> makeAdapter(const std::shared_ptr<RestoreModel>& model,
                                                               Quarnel::IOManager* ioManager,
                                                               int32_t channels);
    virtual int64_t currentTime() const;

private:
    struct WatchedRestore {
        std::shared_ptr<RestoreModel> model;
        std::shared_ptr<ZephalClientAdapterIF> adapter;
        boost::signals2::connection stateSlot;
        bool woundUp = false;
    };

    // An archive, decrypt-files or device restore, run whole by the model on the agent's thread.
    void runLocalRestore(const std::shared_ptr<RestoreModel>& model);
    void filePass(const std::shared_ptr<RestoreModel>& model,
                  const std::shared_ptr<Quarnel::IOManager>& ioManager);
    int32_t chooseChannel(const std::shared_ptr<RestoreModel>& model, int32_t channel);
    void watchRestore(const std::shared_ptr<RestoreModel>& model,
                      const std::shared_ptr<Quarnel::IOManager>& ioManager);
    void onRestoreStateChanged(const std::shared_ptr<RestoreModel>& model,
                               const std::weak_ptr<Quarnel::IOManager>& ioManager);
    bool isWoundUp(const std::shared_ptr<RestoreModel>& model);
    void windUpRestore(const std::shared_ptr<RestoreModel>& model, Quarnel::IOManager& ioManager);
    void windUpAll(Quarnel::IOManager& ioManager);
    void requeueAndWindUp(const std::shared_ptr<RestoreModel>& model, RestoreFile& file,
                          Quarnel::IOManager& ioManager);
    // Places the finished file: handleFileCompletion with the action, noting that the file has a place.
    typedef std::function<void(CompletionAction)> Place;
    // The completion table: the file's place and the restore's state from the file's lastError.
    void decideCompletion(RestoreFile& file, const std::shared_ptr<RestoreModel>& model, const Place& place);
    // The permission-denied and key-failure rows of the completion table.
    void onPermissionDenied(const std::shared_ptr<RestoreModel>& model, const std::string& p, const Place& place);
    void onKeyMissing(const std::shared_ptr<RestoreModel>& model, const std::string& p, const Place& place);
    void onTlsFailure(const std::shared_ptr<RestoreModel>& model, const std::string& p, const Place& place);

    const std::shared_ptr<EnvironmentModel> m_environment;
    InFlightUnits m_units;
    // Files handed to each download channel and not yet completed.
    std::array<std::atomic<size_t>, kDownloadChannels> m_channelLoad{};
    std::mutex m_privateKeyLock;
    int32_t m_privateKeyFailures = 0;
    std::mutex m_permissionLock;
    int32_t m_permissionFailures = 0;
    std::mutex m_tlsLock;
    int32_t m_tlsFailures = 0;
    // Guards m_watched for look-ups and changes only; never held across a signal connection or emission.
    std::mutex m_watchedLock;
    std::map<uint32_t, WatchedRestore> m_watched;
};

}  // namespace Ulvo
