// The restore agent's thread: finding the active restore, handing its files to the storage adapter on the
// agent's I/O manager, and watching restores so that their adapters go as soon as they halt or end.

#include "kivrel/restore/controllers/RestoreAgent.h"

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "kivrel/restore/lib/ZephalClientAdapter.h"
#include "kivrel/restore/models/ArchiveRestoreModel.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/MediaRestoreModel.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "quarnel/iomanager.h"
#include "quarnel/log.h"
#include "quarnel/string.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:restoreagent");

RestoreAgent::RestoreAgent(std::shared_ptr<EnvironmentModel> environment)
    : m_environment(std::move(environment)) {}

RestoreAgent::~RestoreAgent() {
    // run disconnected every slot it made; this covers an agent that never ran to its end
    std::lock_guard<std::mutex> guard(m_watchedLock);
    for (auto& [id, watched] : m_watched) watched.stateSlot.disconnect();
}

void RestoreAgent::stop() {
    Thread::stop();
    m_units.release();
}

int64_t RestoreAgent::currentTime() const {
    return static_cast<int64_t>(std::time(nullptr));
}

DWORD RestoreAgent::run() {
    boost::signals2::scoped_connection quitSlot = m_environment->quitting.connect([this] { stop(); });
    auto ioManager = std::make_shared<Quarnel::IOManager>(kIoThreads, false);
    m_units.open(kMaxFilesInFlight);
    bool idle = true;
    while (running()) {
        std::shared_ptr<RestoreModel> model = m_environment->getActiveRestoreModel();
        if (!model) {
            if (idle) m_environment->agentIdle();
            idle = false;
        } else if (model->isOnlineRestore()) {
            watchRestore(model, ioManager);
            idle = true;
            if (model->readyToDownload && !model->isHalted()) filePass(model, ioManager);
            if (!running() || model->isEnded() || (model->isHalted() && !isWoundUp(model)))
                windUpRestore(model, *ioManager);
        } else if (model->readyToDownload && !model->isHalted()) {
            model->setStartTime(currentTime());
            runLocalRestore(model);
        }
        model.reset();
        // one second between passes, cut short by a stop
        for (int i = 0; i < 20 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    windUpAll(*ioManager);
    // The manager's last owner stops it and waits for its threads: every file in flight has completed
    // before the units are closed.
    ioManager.reset();
    m_units.close();
    quitSlot.disconnect();
    return 0;
}

void RestoreAgent::runLocalRestore(const std::shared_ptr<RestoreModel>& model) {
    // The model reads, decodes and writes every file itself on this thread, and stops when this agent stops.
    if (auto device = std::dynamic_pointer_cast<MediaRestoreModel>(model))
        device->restoreFromDevice(this);
    else if (auto archive = std::dynamic_pointer_cast<ArchiveRestoreModel>(model))
        archive->runLocalRestore(this);
}

void RestoreAgent::filePass(const std::shared_ptr<RestoreModel>& model,
                            const std::shared_ptr<Quarnel::IOManager>& ioManager) {
    model->setStartTime(currentTime());
    RestoreFile file = model->nextFile();
    int32_t channel = 0;
    while (true) {
        const std::wstring localPath = model->localPathFor(file, false);
        if (localPath.empty()) return;
        if (!running() || model->isEnded() || model->isHalted()) {
            // Taken off the queue but never handed out: back to the queue, no failure counted.
            model->requeueFile(file);
            return;
        }
        std::shared_ptr<ZephalClientAdapterIF> adapter = adapterOf(model);
        if (!adapter) {
            adapter = makeAdapter(model, ioManager.get(), kDownloadChannels);
            std::lock_guard<std::mutex> guard(m_watchedLock);
            m_watched[static_cast<uint32_t>(model->getRestoreId())].adapter = adapter;
        }
        if (!adapter) {
            // The restore's account is gone: nothing can download the file; it waits for a later pass.
            QUARNEL_LOG_WARN(g_log) << "no storage adapter for restore " << model->getRestoreId();
            model->requeueFile(file);
            return;
        }
        if (!m_units.acquire()) {
            model->requeueFile(file);
            return;
        }
        channel = chooseChannel(model, channel);
        if (running() && !model->isEnded()) {
            if (model->isHalted()) {
                requeueAndWindUp(model, file, *ioManager);
                return;
            }
            ++m_channelLoad[channel];
            auto onDone = [this, model, channel](RestoreFile done) {
                --m_channelLoad[channel];
                fileRestoredCallback(std::move(done), model);
            };
            ioManager->schedule([adapter, file, model, channel, onDone] {
                adapter->restoreSingleFile(file, model, channel, adapter, onDone);
            });
            channel = (channel + 1) % kDownloadChannels;
        } else {
            m_units.release();
            model->requeueFile(file);
            return;
        }
        file = model->nextFile();
    }
}

int32_t RestoreAgent::chooseChannel(const std::shared_ptr<RestoreModel>& model, int32_t channel) {
    if (kDownloadChannels <= 1) return 0;
    const int32_t start = channel;
    for (int32_t tries = 0; tries < kDownloadChannels && m_channelLoad[channel].load() >= kChannelCap;
         ++tries) {
        if (!running() || model->isEnded() || model->isHalted()) return channel;
        channel = (channel + 1) % kDownloadChannels;
    }
    // every channel full: the file goes where the index stood
    return m_channelLoad[channel].load() >= kChannelCap ? start : channel;
}

std::shared_ptr<ZephalClientAdapterIF> RestoreAgent::adapterOf(const std::shared_ptr<RestoreModel>& model) {
    std::lock_guard<std::mutex> guard(m_watchedLock);
    auto it = m_watched.find(static_cast<uint32_t>(model->getRestoreId()));
    return it == m_watched.end() ? nullptr : it->second.adapter;
}

std::shared_ptr<ZephalClientAdapterIF> RestoreAgent::makeAdapter(const std::shared_ptr<RestoreModel>& model,
                                                                 Quarnel::IOManager* ioManager,
                                                                 int32_t channels) {
    std::shared_ptr<PartnerModel> partner = model->getPartner().lock();
    std::shared_ptr<UserModel> user = partner ? partner->getUser().lock() : nullptr;
    if (!user) return nullptr;
    auto adapter = std::make_shared<ZephalClientAdapter>();
    Corvath::KeyManager::UserKeyList keys;
    for (const UserKeyHash& key : user->getUserKeys()) keys.emplace_back(key.kind, key.material);
    StorageSignOn signOn{Quarnel::toUtf8(user->username), Quarnel::toUtf8(user->password),
                         Quarnel::toUtf8(user->oauthToken), user->ssoTokenObtained};
    adapter->init(signOn, partner, model, ioManager, channels);
    adapter->setEncryptionKeys(keys.empty() ? 0 : 17, keys);
    return adapter;
}

void RestoreAgent::watchRestore(const std::shared_ptr<RestoreModel>& model,
                                const std::shared_ptr<Quarnel::IOManager>& ioManager) {
    const uint32_t id = static_cast<uint32_t>(model->getRestoreId());
    {
        std::lock_guard<std::mutex> guard(m_watchedLock);
        auto it = m_watched.find(id);
        if (it != m_watched.end() && !it->second.woundUp) return;
    }
    std::weak_ptr<Quarnel::IOManager> weakManager = ioManager;
    std::weak_ptr<RestoreModel> weakModel = model;
    boost::signals2::connection slot = model->stateChanged.connect(
        [this, weakManager](RestoreModel::ptr changed) { onRestoreStateChanged(changed, weakManager); });
    std::lock_guard<std::mutex> guard(m_watchedLock);
    WatchedRestore& watched = m_watched[id];
    watched.model = model;
    watched.stateSlot.disconnect();
    watched.stateSlot = slot;
    watched.woundUp = false;
}

void RestoreAgent::onRestoreStateChanged(const std::shared_ptr<RestoreModel>& model,
                                         const std::weak_ptr<Quarnel::IOManager>& ioManager) {
    std::shared_ptr<Quarnel::IOManager> manager = ioManager.lock();
    if (!manager || !(model->isHalted() || model->isEnded()) || isWoundUp(model)) return;
    windUpRestore(model, *manager);
    boost::signals2::connection slot;
    {
        std::lock_guard<std::mutex> guard(m_watchedLock);
        auto it = m_watched.find(static_cast<uint32_t>(model->getRestoreId()));
        if (it == m_watched.end()) return;
        slot = it->second.stateSlot;
        m_watched.erase(it);
    }
    slot.disconnect();
}

bool RestoreAgent::isWoundUp(const std::shared_ptr<RestoreModel>& model) {
    std::lock_guard<std::mutex> guard(m_watchedLock);
    auto it = m_watched.find(static_cast<uint32_t>(model->getRestoreId()));
    return it != m_watched.end() && it->second.woundUp;
}

void RestoreAgent::windUpRestore(const std::shared_ptr<RestoreModel>& model, Quarnel::IOManager& ioManager) {
    std::shared_ptr<ZephalClientAdapterIF> adapter;
    {
        std::lock_guard<std::mutex> guard(m_watchedLock);
        auto it = m_watched.find(static_cast<uint32_t>(model->getRestoreId()));
        if (it == m_watched.end() || !it->second.adapter) return;
        adapter.swap(it->second.adapter);
        it->second.woundUp = true;
    }
    // The callback holds the adapter until its stop has finished.
    ioManager.schedule([adapter] { adapter->stopThen([adapter] {}); });
}

void RestoreAgent::windUpAll(Quarnel::IOManager& ioManager) {
    std::vector<boost::signals2::connection> slots;
    std::vector<std::shared_ptr<ZephalClientAdapterIF>> adapters;
    {
        // By entry, not by model: an adapter made by a pass that raced with the state handler's wind-up
        // sits in an entry of its own, without a model.
        std::lock_guard<std::mutex> guard(m_watchedLock);
        for (auto& [id, watched] : m_watched) {
            slots.push_back(watched.stateSlot);
            if (!watched.adapter) continue;
            adapters.push_back(std::move(watched.adapter));
            watched.adapter.reset();
            watched.woundUp = true;
        }
    }
    // Every slot goes, wound up or not, so that none can reach the agent once it is destroyed.
    for (boost::signals2::connection& slot : slots) slot.disconnect();
    // Each stop's callback holds its adapter until the stop has finished.
    for (const std::shared_ptr<ZephalClientAdapterIF>& adapter : adapters)
        ioManager.schedule([adapter] { adapter->stopThen([adapter] {}); });
}

void RestoreAgent::requeueAndWindUp(const std::shared_ptr<RestoreModel>& model, RestoreFile& file,
                                    Quarnel::IOManager& ioManager) {
    // The restore halted while the file waited for a unit: no fault of the file, so no failure counted.
    --file.failureCount;
    handleFileCompletion(file, model, REQUEUE);
    windUpRestore(model, ioManager);
}

}  // namespace Ulvo
