// The restore record, its states and transitions, and its collaborators.

#include "kivrel/restore/models/RestoreModel.h"

#include "kivrel/restore/controllers/RestoreExpander.h"
#include "kivrel/restore/controllers/RestoreExpanderOnline.h"
#include "kivrel/restore/lib/AccountAdapter.h"
#include "kivrel/restore/lib/DeferredRelease.h"
#include "kivrel/restore/models/HistoryModel.h"
#include "kivrel/restore/models/LocalRequests.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/SupportLogWriter.h"
#include "kivrel/restore/models/VossicAdapter.h"
#include "platform/path.h"
#include "quarnel/config.h"
#include "quarnel/log.h"

#include <filesystem>
#include <thread>

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:restoremodel");

RestoreModel::RestoreModel(std::weak_ptr<PartnerModel> partner, int32_t restoreId, std::wstring restoreName,
                           std::wstring creationDate, std::wstring machineName, int32_t machineId,
                           std::wstring machineHash, std::wstring restoreJson, bool noAdapter)
    : m_partner(std::move(partner)),
      m_restoreId(restoreId),
      m_restoreName(std::move(restoreName)),
      m_creationDate(std::move(creationDate)),
      m_machineName(std::move(machineName)),
      m_machineId(machineId),
      m_machineHash(std::move(machineHash)),
      m_restoreJson(std::move(restoreJson)),
      m_transfers(kDownloadChannels) {
    QUARNEL_LOG_TRACE(g_log) << this << " created";
    readRestoreVolumes(m_volumeSizes, m_restoreJson);
    if (!noAdapter) RestoreModel::setVossicAdapter(std::make_shared<AccountAdapter>());
}

RestoreModel::~RestoreModel() {
    {
        std::lock_guard<std::mutex> lock(m_selfLink->lock);
        m_selfLink->model = nullptr;
    }
    std::shared_ptr<VossicAdapter> adapter;
    std::shared_ptr<RestoreExpander> expander;
    {
        std::lock_guard<std::mutex> lock(m_collaboratorsLock);
        expander.swap(m_expander);
        m_statusFailedConnection.disconnect();
        adapter.swap(m_vossicAdapter);
    }
    if (expander) {
        expander->cancel();
        expander->join();
    }
    if (adapter && adapter->onOwnThread()) {
        // A job of the adapter held the model last. The adapter's destruction waits for the thread running
        // here, so the release thread lets the adapter go once that job has returned.
        releaseElsewhere([adapter = std::move(adapter)]() mutable { adapter.reset(); });
    }
    m_encryptionConnection.disconnect();
    QUARNEL_LOG_TRACE(g_log) << this << " destroyed";
}

void RestoreModel::setBaseDownloadedBytes(uint64_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(m_countersLock);
    m_baseBytes = bytes;
}

uint64_t RestoreModel::getDownloadedBytes() const {
    std::lock_guard<std::recursive_mutex> lock(m_countersLock);
    return m_downloadedBytes;
}

void RestoreModel::setUserKeys(std::vector<UserKeyHash>) {}

std::shared_ptr<RestoreExpander> RestoreModel::makeExpander() {
    if (!isOnlineRestore()) return nullptr;
    return std::make_shared<OnlineRestoreExpander>(shared_from_this());
}

bool RestoreModel::allFilesDone() const {
    return m_processedCount.load() == m_totalFileCount.load();
}

void RestoreModel::setState(int32_t state) {
    // exchange, so that two threads entering the same state emit and report once
    if (m_state.exchange(state) == state) return;
    stateChanged(shared_from_this());
    if (state == RUNNING || state == RESTARTING_ELEVATED) return;
    reportFileCounts();
    if (state == VSS_INCOMPLETE || (state >= NETWORK_ERROR && state <= PRIVATE_KEY_FAILED) ||
        state == NOT_ENOUGH_SPACE || state == DESTINATION_MISSING)
        writeSupportLog();
}

void RestoreModel::resetDownloadedBytes() {
    std::lock_guard<std::recursive_mutex> lock(m_countersLock);
    m_downloadedBytes = m_bytesAtLastSample = m_baseBytes;
}

void RestoreModel::start(bool resetStatistics) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_filesLock);
        if (m_commonRootPath.find(L'/') != std::wstring::npos) sanitizeServerPath(m_commonRootPath);
    }
    if (resetStatistics) {
        slaReported = false;
        m_startTime = 0;
        m_endTime = 0;
        networkLatency = -1;
        std::lock_guard<std::recursive_mutex> lock(m_countersLock);
        m_rateMin = 1000000;
        m_rateMax = m_rateTotal = m_rateCount = 0;
    }
    QUARNEL_LOG_DEBUG(g_log) << this << " restore started";
    resetDownloadedBytes();
    setState(RUNNING);
}

void RestoreModel::pause() {
    if (isHalted() || isEnded()) return;
    if (m_state.load() == VSS_RUNNING) {
        QUARNEL_LOG_DEBUG(g_log) << this << " vss restore paused";
        vssPaused = true;
        setState(PAUSED);
        return;
    }
    QUARNEL_LOG_DEBUG(g_log) << this << " restore paused";
    setState(PAUSED);
    clearFilesInTransfer();
    {
        // Files handed out but not finished go back with the persister's next refill.
        std::lock_guard<std::recursive_mutex> lock(m_filesLock);
        m_inProgress.clear();
    }
    std::lock_guard<std::recursive_mutex> lock(m_countersLock);
    m_downloadedBytes = m_bytesAtLastSample = m_baseBytes;
    m_lastSampleTime = -1;
    m_rate = 0;
    m_rateSampleCount = -4;
}

void RestoreModel::resume() {
    if (!isHalted()) return;
    if (m_state.load() == VSS_INCOMPLETE || vssPaused.load()) {
        QUARNEL_LOG_DEBUG(g_log) << this << " vss restore resumed";
        vssPaused = false;
        setState(VSS_RUNNING);
        return;
    }
    QUARNEL_LOG_DEBUG(g_log) << this << " restore resumed";
    resetDownloadedBytes();
    setState(RUNNING);
}

std::shared_ptr<UserModel> RestoreModel::liveUser() const {
    std::shared_ptr<PartnerModel> partner = m_partner.lock();
    return partner ? partner->getUser().lock() : nullptr;
}

void RestoreModel::cancel() {
    QUARNEL_LOG_DEBUG(g_log) << this << " restore cancelled";
    bool wasEnded = isEnded();
    m_endTime = std::time(nullptr);
    endTimeSet(shared_from_this());

    // The restore ends whether or not its account is still signed in: a cancelled restore whose partner
    // went away must not go on downloading.
    if (std::shared_ptr<PartnerModel> partner = m_partner.lock()) partner->removeRestoreModel(shared_from_this());
    setState(CANCELLED);
    std::shared_ptr<RestoreExpander> expander;
    {
        std::lock_guard<std::mutex> lock(m_collaboratorsLock);
        expander = m_expander;
    }
    if (expander) expander->cancel();
    if (vssIncluded.load() && vssNeeded.load()) removeVssStagingDirectory();
    cancelled(shared_from_this());

    if (wasEnded) return;
    reportStatus("cancelled");
    std::shared_ptr<VossicAdapter> adapter = getVossicAdapter();
    std::shared_ptr<UserModel> user = liveUser();
    if (adapter && user) {
        adapter->logTransfer(user, shared_from_this());
        writeSupportLog();
    }
}

void RestoreModel::finish() {
    resetDownloadedBytes();
    clearFilesInTransfer();

    int32_t finalState = COMPLETED;
    if (hasFailures.load()) {
        bool keyFailure = false, retry = false, anyFailed;
        {
            std::lock_guard<std::recursive_mutex> lock(m_filesLock);
            // Decided on the number of failed files, not their size: a failed empty file is a failure.
            anyFailed = !m_failedFiles.empty();
            for (const RestoreFile& file : m_failedFiles) {
                keyFailure = keyFailure || file.lastError == OxbraeErrorCode::PERSONAL_KEY_MISSING;
                retry = retry || file.failureCount < 2;
            }
        }
        if (!anyFailed) {
            bool vssWanted = vssIncluded.load() && vssNeeded.load();
            if (vssWanted && (!vssCompleted.load() || vssResult.load() != int32_t(0xFF000009)))
                finalState = VSS_INCOMPLETE;
        } else {
            if (m_state.load() != RETRY_DECLINED && keyFailure) {
                setState(PRIVATE_KEY_FAILED);
                return;
            }
            if (kind() != 3 && retry) {
                requeueFailedFiles();
                start(true);
                return;
            }
            finalState = COMPLETED_WITH_FAILURES;
        }
    }
    setState(finalState);
    reportStatus("completed");
    QUARNEL_LOG_DEBUG(g_log) << this << " restore done";
    m_endTime = std::time(nullptr);
    endTimeSet(shared_from_this());
    std::shared_ptr<VossicAdapter> adapter = getVossicAdapter();
    std::shared_ptr<UserModel> user = liveUser();
    if (adapter && user) {
        adapter->logTransfer(user, shared_from_this());
        writeSupportLog();
    }
}

void RestoreModel::setStartTime(int64_t seconds) {
    int64_t unset = 0;
    if (m_startTime.compare_exchange_strong(unset, seconds)) startTimeSet(shared_from_this());
}

void RestoreModel::setEndTime(int64_t seconds) {
    m_endTime = seconds;
    endTimeSet(shared_from_this());
}

void RestoreModel::setRateStatistics(uint64_t rateMin, uint64_t rateMax, uint64_t rateTotal, uint64_t rateCount) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_countersLock);
        m_rateMin = rateMin;
        m_rateMax = rateMax;
        m_rateTotal = rateTotal;
        m_rateCount = rateCount;
    }
    rateChanged(shared_from_this());
}

void RestoreModel::setExpansionComplete() {
    expansionCompleted = true;
    expansionComplete(shared_from_this());
}

void RestoreModel::restartExpansion(bool stopFirst) {
    std::shared_ptr<RestoreExpander> old;
    {
        std::lock_guard<std::mutex> lock(m_collaboratorsLock);
        old = m_expander;
    }
    // Never joined from its own thread: an expander that restarts itself passes stopFirst false.
    if (old && stopFirst) {
        old->cancel();
        old->join();
    }
    if (m_expansionAttempts.fetch_add(1) < 3) {
        std::shared_ptr<RestoreExpander> expander = makeExpander();
        if (expander) expander->start();
        std::lock_guard<std::mutex> lock(m_collaboratorsLock);
        m_expander = expander;
    }
    // The old expander goes when the last holder lets go; one still running keeps itself alive.
}

void RestoreModel::stopExpansion() {
    std::shared_ptr<RestoreExpander> expander;
    {
        std::lock_guard<std::mutex> lock(m_collaboratorsLock);
        expander.swap(m_expander);
    }
    if (!expander) return;
    expander->cancel();
    expander->join();
}

void RestoreModel::setVossicAdapter(std::shared_ptr<VossicAdapter> adapter) {
    if (adapter) {
        std::shared_ptr<PartnerModel> partner = m_partner.lock();
        std::shared_ptr<UserModel> user = partner ? partner->getUser().lock() : nullptr;
        if (partner && user) {
            adapter->setUser(user);
            adapter->setPartner(partner);
        }
    }
    boost::signals2::connection connection;
    if (adapter) {
        connection = adapter->restoreStatusFailed.connect(
            [link = m_selfLink](unsigned long id, const std::string& text, OxbraeErrorCode code) {
                ptr model;
                {
                    std::lock_guard<std::mutex> lock(link->lock);
                    if (link->model) model = link->model->weak_from_this().lock();
                }
                if (model) model->onStatusReportFailed(id, text, code);
            });
    }
    std::lock_guard<std::mutex> lock(m_collaboratorsLock);
    m_statusFailedConnection.disconnect();
    m_statusFailedConnection = connection;
    m_vossicAdapter = std::move(adapter);
}

std::shared_ptr<VossicAdapter> RestoreModel::getVossicAdapter() const {
    std::lock_guard<std::mutex> lock(m_collaboratorsLock);
    return m_vossicAdapter;
}

void RestoreModel::reportStatus(const std::string& text) {
    if (std::shared_ptr<VossicAdapter> adapter = getVossicAdapter()) adapter->updateRestoreStatus(m_restoreId, text);
}

void RestoreModel::reportFileCounts() {
    std::shared_ptr<VossicAdapter> adapter = getVossicAdapter();
    if (adapter && m_totalsKnown.load()) adapter->updateRestoreCounts(shared_from_this());
}

void RestoreModel::onStatusReportFailed(unsigned long, const std::string&, OxbraeErrorCode code) {
    if (code == OxbraeErrorCode::NO_INTERNET_CONNECTION) setState(NETWORK_ERROR);
}

void RestoreModel::writeSupportLog() {
    Quarnel::ConfigVarBase::ptr version = Quarnel::Config::lookup("zowk.version");
    Quarnel::ConfigVarBase::ptr settings = Quarnel::Config::lookup("zowk.settingspath");
    const SupportLogWriter& writer = supportLogWriter();
    if (!version || !settings || !writer) return;
    std::string settingsPath = settings->toString();
    writer(version->toString(), settingsPath, settingsPath + "\\support", shared_from_this());
}

std::wstring RestoreModel::getDisplayName() {
    {
        std::lock_guard<std::mutex> lock(m_textLock);
        if (!m_displayName.empty()) return m_displayName;
    }
    std::wstring name = creationDateText(std::locale(), true, std::wstring());
    if (!m_restoreName.empty()) name += L" - " + m_restoreName;
    std::lock_guard<std::mutex> lock(m_textLock);
    if (m_displayName.empty()) m_displayName = name;
    return m_displayName;
}

void RestoreModel::addVssRestoreDummyFile() {
    bool vssWanted = vssIncluded.load() && vssNeeded.load();
    if (vssWanted) {
        for (const RestoreFile& file : getVssFiles()) queueFile(file);
    }
    int32_t count = expandedFileCount.load();
    uint64_t size = expandedSize.load();
    if (vssWanted) {
        count += expandedVssFileCount.load();
        size += expandedVssSize.load();
    }
    setTotals(count, size);
    setExpansionComplete();
    reportFileCounts();
    // The staging folder and the placeholder of the system-state phase are prepared by that phase's code.
}

bool RestoreModel::confirmExpansion() {
    confirmed = true;
    return m_placeholderHandoff.fetch_or(2) & 1;
}

bool RestoreModel::endExpansionUnconfirmed() {
    const bool confirmedFirst = m_placeholderHandoff.fetch_or(1) & 2;
    if (!confirmedFirst) expandedBeforeConfirm = true;
    return confirmedFirst;
}

void RestoreModel::resetConfirmation() {
    m_placeholderHandoff = 0;
    expandedBeforeConfirm = false;
    confirmed = false;
}

std::shared_ptr<HistoryModel> RestoreModel::getHistoryModel() {
    std::lock_guard<std::mutex> lock(m_historyLock);
    if (!m_historyModel) m_historyModel = HistoryModel::create(weak_from_this());
    return m_historyModel;
}

std::wstring RestoreModel::getVssStagingDirectory() const {
    std::lock_guard<std::mutex> lock(m_textLock);
    return m_vssStagingDirectory;
}

void RestoreModel::setVssStagingDirectory(const std::wstring& folder) {
    std::lock_guard<std::mutex> lock(m_textLock);
    m_vssStagingDirectory = folder;
}

void RestoreModel::removeVssStagingDirectory() {
    const std::wstring folder = getVssStagingDirectory();
    std::string native;
    // Without a staging folder there is nothing of this restore's to delete.
    if (folder.empty() || !Platform::nativePath(folder.c_str(), native)) return;
    std::error_code error;
    std::filesystem::remove_all(native, error);
    if (error)
        QUARNEL_LOG_ERROR(g_log) << this << " Failed to delete temporary staging directory: " << error.message();
}

std::vector<VssSet> RestoreModel::getVssSets() const {
    std::lock_guard<std::mutex> lock(m_textLock);
    return m_vssSets;
}

void RestoreModel::setVssSets(std::vector<VssSet> sets) {
    std::lock_guard<std::mutex> lock(m_textLock);
    m_vssSets = std::move(sets);
}

std::vector<VssComponentResult> RestoreModel::getVssComponentResults() const {
    std::lock_guard<std::mutex> lock(m_textLock);
    return m_vssComponentResults;
}

void RestoreModel::setVssComponentResults(std::vector<VssComponentResult> results) {
    std::lock_guard<std::mutex> lock(m_textLock);
    m_vssComponentResults = std::move(results);
}

}  // namespace Ulvo
