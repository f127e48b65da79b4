// The restore's file queues and hand-out, the completion of files, progress, rate and transfers.

#include <algorithm>
#include <ctime>
#include <iterator>
#include <unordered_set>

#include "kivrel/restore/models/LocalRequests.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "quarnel/log.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:restoremodel");

enum Outcome { RESTORED = 1, FAILED = 2 };

void RestoreModel::queueFile(const RestoreFile& file) {
    FileList overflow;
    {
        std::lock_guard<std::recursive_mutex> lock(m_filesLock);
        m_queue.push_back(file);
        updateCommonRootPathLocked(file.path);
        addFileToVolumeSizes(m_volumeSizes, file);
        if (m_queue.size() > kQueueLimit && !queueOverflow.empty()) overflow.swap(m_queue);
    }
    if (!overflow.empty()) {
        queueOverflow(shared_from_this(), overflow);
        if (!overflow.empty()) {
            // What the slot did not take is still queued, ahead of the files queued meanwhile.
            std::lock_guard<std::recursive_mutex> lock(m_filesLock);
            m_queue.insert(m_queue.begin(), std::make_move_iterator(overflow.begin()),
                           std::make_move_iterator(overflow.end()));
        }
    }
    fileQueued(shared_from_this(), file);
}

void RestoreModel::requeueFile(const RestoreFile& file) {
    {
        // Off the in-progress list, or a refill would read the queued copy as busy and drop it; and not
        // marked done, since it is not.
        std::lock_guard<std::recursive_mutex> lock(m_filesLock);
        auto it = std::find_if(m_inProgress.begin(), m_inProgress.end(),
                               [&](const RestoreFile& entry) { return entry.path == file.path; });
        if (it != m_inProgress.end()) m_inProgress.erase(it);
        m_queue.push_back(file);
    }
    fileQueued(shared_from_this(), file);
}

RestoreFile RestoreModel::takeFirstLocked() {
    RestoreFile file = std::move(m_queue.front());
    m_queue.pop_front();
    m_inProgress.push_back(file);
    return file;
}

RestoreFile RestoreModel::nextFile() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_filesLock);
        if (!m_refilling && !m_queue.empty()) return takeFirstLocked();
    }
    std::lock_guard<std::mutex> refill(m_refillLock);
    {
        std::lock_guard<std::recursive_mutex> lock(m_filesLock);
        if (!m_queue.empty()) return takeFirstLocked();
        if (int64_t(m_inProgress.size()) + m_processedCount.load() >= m_totalFileCount.load()) return RestoreFile();
        m_refilling = true;
        m_doneDuringRefill.clear();
    }
    // The persister appends stored files through appendFileLists; no model lock is held meanwhile.
    needMoreFiles(shared_from_this());
    std::lock_guard<std::recursive_mutex> lock(m_filesLock);
    m_refilling = false;
    // The stored queue still lists files that are in progress, and files whose completion was stored
    // only after the refill read them.
    std::unordered_set<std::wstring> busy;
    busy.swap(m_doneDuringRefill);
    for (const RestoreFile& file : m_inProgress) busy.insert(file.path);
    if (!busy.empty()) {
        m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(),
                                     [&](const RestoreFile& file) { return busy.count(file.path) != 0; }),
                      m_queue.end());
    }
    if (m_queue.empty()) return RestoreFile();
    return takeFirstLocked();
}

void RestoreModel::removeFromInProgress(const RestoreFile& file) {
    std::lock_guard<std::recursive_mutex> lock(m_filesLock);
    auto it = std::find_if(m_inProgress.begin(), m_inProgress.end(),
                           [&](const RestoreFile& entry) { return entry.path == file.path; });
    if (it != m_inProgress.end()) m_inProgress.erase(it);
    if (m_refilling) m_doneDuringRefill.insert(file.path);
}

void RestoreModel::addVssFile(const RestoreFile& file) {
    std::lock_guard<std::recursive_mutex> lock(m_filesLock);
    m_vssFiles.push_back(file);
}

std::list<RestoreFile> RestoreModel::getVssFiles() const {
    std::lock_guard<std::recursive_mutex> lock(m_filesLock);
    return m_vssFiles;
}

void RestoreModel::setVssPseudoFile(const RestoreFile& file) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_filesLock);
        if (m_vssPseudoFiles.empty()) m_vssPseudoFiles.push_back(file);
    }
    vssPseudoFileSet(shared_from_this(), file);
}

std::shared_ptr<std::list<RestoreFile>> RestoreModel::getVssPseudoFiles() const {
    std::lock_guard<std::recursive_mutex> lock(m_filesLock);
    return std::make_shared<std::list<RestoreFile>>(m_vssPseudoFiles);
}

bool RestoreModel::countFileDone(RestoreFile& file, int outcome, bool emitProgress) {
    bool completed;
    {
        std::lock_guard<std::recursive_mutex> lock(m_countersLock);
        int32_t before = m_processedCount.load();
        int32_t total = m_totalFileCount.load();
        int32_t after = before + 1;
        if (outcome == RESTORED)
            file.finishCount = before - m_failedCount.load() + 1;
        else
            m_failedCount.fetch_add(1);
        if (after > total) {
            after = total;
            QUARNEL_LOG_WARN(g_log) << "bogus restore count(suppressing)";
        }
        m_processedCount = after;
        // Only the call that reaches the total ends the restore, however many threads finish at once.
        completed = before < total && after == total;
        setBaseDownloadedBytes(m_baseBytes + file.size);
    }
    if (emitProgress) {
        updateRemainingMinutes();
        progressChanged(shared_from_this());
    }
    return completed;
}

void RestoreModel::allDone() {
    if (vssIncluded.load() && vssNeeded.load())
        setState(VSS_RUNNING);
    else
        finish();
}

// A file leaves the in-progress list only after its completion was published, so that a refill never
// reads it as still queued once it is no longer known to be in progress.
void RestoreModel::fileRestored(RestoreFile& file) {
    bool last = countFileDone(file, RESTORED, true);
    fileRestoredSignal(shared_from_this(), file);
    removeFromInProgress(file);
    if (last && allFilesDone()) allDone();
}

void RestoreModel::fileFailed(RestoreFile& file) {
    {
        // On the failed list before it is counted: the thread that counts the last file decides the end
        // state from this list.
        std::lock_guard<std::recursive_mutex> lock(m_filesLock);
        m_failedFiles.push_back(file);
    }
    countFileBytes(file);
    bool last = countFileDone(file, FAILED, true);
    fileFailedSignal(shared_from_this(), file);
    removeFromInProgress(file);
    if (last) allDone();
}

void RestoreModel::filesRestored(std::vector<RestoreFile> files) {
    for (RestoreFile& file : files) {
        countFileDone(file, RESTORED, false);
        fileRestoredSignal(shared_from_this(), file);
        removeFromInProgress(file);
    }
    updateRemainingMinutes();
    progressChanged(shared_from_this());
    if (allFilesDone()) finish();
}

void RestoreModel::countFileBytes(const RestoreFile& file) {
    std::lock_guard<std::recursive_mutex> lock(m_countersLock);
    m_downloadedBytes += file.size;
    m_bytesAtLastSample = m_downloadedBytes;
}

// The requeued files leave the processed count before they are back in the queue: one handed out and done
// at once must not be counted against the old count, or the retry could never bring it to the total. Until
// then they count as handed out, so that a refill from the database, where they are queued again already,
// cannot bring them a second time.
void RestoreModel::requeueFailedFiles() {
    FileList requeued;
    {
        std::lock_guard<std::recursive_mutex> lock(m_filesLock);
        requeued.swap(m_failedFiles);
        m_inProgress.insert(m_inProgress.end(), requeued.begin(), requeued.end());
    }
    int32_t processedBefore;
    {
        std::lock_guard<std::recursive_mutex> lock(m_countersLock);
        m_failedCount = 0;
        processedBefore = m_processedCount.load();
    }
    // The persister takes its failed files out of the count as it sets them back to queued; without a
    // database nothing does, and the model does it here.
    failedFilesRequeued(shared_from_this());
    const int32_t requeuedCount = static_cast<int32_t>(requeued.size());
    if (getProcessedCount() == processedBefore && processedBefore > 0 && requeuedCount > 0) {
        uint64_t bytes = 0;
        for (const RestoreFile& file : requeued) bytes += file.size;
        const uint64_t done = getDownloadedBytes();
        setProgress(std::max(processedBefore - requeuedCount, 0), done > bytes ? done - bytes : 0);
    }
    std::lock_guard<std::recursive_mutex> lock(m_filesLock);
    std::unordered_multiset<std::wstring> paths;
    for (const RestoreFile& file : requeued) paths.insert(file.path);
    m_inProgress.erase(std::remove_if(m_inProgress.begin(), m_inProgress.end(),
                                      [&](const RestoreFile& file) {
                                          auto it = paths.find(file.path);
                                          if (it == paths.end()) return false;
                                          paths.erase(it);
                                          if (m_refilling) m_doneDuringRefill.insert(file.path);
                                          return true;
                                      }),
                       m_inProgress.end());
    m_queue.insert(m_queue.end(), std::make_move_iterator(requeued.begin()), std::make_move_iterator(requeued.end()));
}

uint64_t RestoreModel::failedBytes() const {
    std::lock_guard<std::recursive_mutex> lock(m_filesLock);
    uint64_t sum = 0;
    for (const RestoreFile& file : m_failedFiles) sum += file.size;
    return sum;
}

void RestoreModel::setFailedFileCount(int32_t count) {
    std::lock_guard<std::recursive_mutex> lock(m_countersLock);
    m_failedCount = count;
}

std::pair<std::shared_ptr<RestoreModel::FileList>, std::shared_ptr<RestoreModel::FileList>>
RestoreModel::getFileLists() const {
    std::lock_guard<std::recursive_mutex> lock(m_filesLock);
    return {std::make_shared<FileList>(m_queue), std::make_shared<FileList>(m_failedFiles)};
}

std::shared_ptr<RestoreModel::FileList> RestoreModel::getFailedFiles() const {
    std::lock_guard<std::recursive_mutex> lock(m_filesLock);
    return std::make_shared<FileList>(m_failedFiles);
}

void RestoreModel::appendFileLists(const FileList& queue, const FileList& failed) {
    std::lock_guard<std::recursive_mutex> lock(m_filesLock);
    m_queue.insert(m_queue.end(), queue.begin(), queue.end());
    m_failedFiles.insert(m_failedFiles.end(), failed.begin(), failed.end());
}

void RestoreModel::appendToQueue(const FileList& files, bool emptyFirst) {
    std::lock_guard<std::recursive_mutex> lock(m_filesLock);
    if (emptyFirst) m_queue.clear();
    m_queue.insert(m_queue.end(), files.begin(), files.end());
}

std::shared_ptr<std::vector<RestoreFile>> RestoreModel::loadAllFiles() {
    auto files = std::make_shared<std::vector<RestoreFile>>();
    allFilesRequested(shared_from_this(), files);
    return files;
}

void RestoreModel::setTotals(int32_t count, uint64_t bytes) {
    m_totalFileCount = count;
    m_totalSize = bytes;
    m_totalsKnown = true;
    updateRemainingMinutes();
    totalsChanged(shared_from_this());
}

void RestoreModel::setProgress(int32_t processed, uint64_t bytes) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_countersLock);
        m_processedCount = processed;
        setBaseDownloadedBytes(bytes);
        m_downloadedBytes = bytes;
        m_lastSampleTime = -1;
    }
    updateRemainingMinutes();
    progressChanged(shared_from_this());
}

void RestoreModel::updateRemainingMinutes() {
    std::lock_guard<std::recursive_mutex> lock(m_countersLock);
    if (m_rate == 0) {
        m_remainingMinutes = 0;
        return;
    }
    uint64_t total = m_totalSize.load();
    uint64_t remaining = m_downloadedBytes < total ? total - m_downloadedBytes : 0;
    int32_t minutes = int32_t(double(remaining) / double(m_rate) / 60.0);
    m_remainingMinutes = minutes == 0 ? 1 : minutes;
}

int32_t RestoreModel::getRemainingMinutes() const {
    std::lock_guard<std::recursive_mutex> lock(m_countersLock);
    return m_remainingMinutes;
}

uint64_t RestoreModel::getRate() const {
    std::lock_guard<std::recursive_mutex> lock(m_countersLock);
    return m_rate;
}

std::vector<uint64_t> RestoreModel::getRateStatistics() const {
    std::lock_guard<std::recursive_mutex> lock(m_countersLock);
    return {m_rateMin, m_rateMax, m_rateTotal, m_rateCount};
}

int64_t RestoreModel::currentTime() const {
    return std::time(nullptr);
}

void RestoreModel::sampleTransferRate() {
    bool changed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_countersLock);
        if (isHalted()) return;
        int64_t now = currentTime();
        if (m_lastSampleTime == -1) {
            m_rate = 0;
        } else {
            double seconds = double(now - m_lastSampleTime);
            uint64_t delta = m_downloadedBytes - m_bytesAtLastSample;
            if (seconds > 0 && delta != 0) {
                int64_t n = m_rateSampleCount;
                if (n < 0) {
                    // the first samples after a reset see the start-up of the transfers, not their rate
                    m_rateSampleCount = n + 1;
                } else {
                    uint64_t sample = delta / uint64_t(seconds);
                    m_rate = (sample + uint64_t(n) * m_rate) / uint64_t(n + 1);
                    m_rateSampleCount = n + 1;
                    m_rateMin = std::min(m_rateMin, m_rate);
                    m_rateMax = std::max(m_rateMax, m_rate);
                    m_rateTotal += m_rate;
                    m_rateCount += 1;
                    changed = true;
                }
            }
        }
        m_lastSampleTime = now;
        m_bytesAtLastSample = m_downloadedBytes;
    }
    if (changed) rateChanged(shared_from_this());
}

void RestoreModel::addTransferredBytes(uint64_t bytes, int32_t channel, const RestoreFile& file) {
    if (isHalted() || isEnded()) return;
    {
        std::lock_guard<std::recursive_mutex> lock(m_countersLock);
        m_downloadedBytes += bytes;
    }
    if (channel < 0 || channel >= kDownloadChannels) return;
    std::lock_guard<std::recursive_mutex> lock(m_transfersLock);
    TransferList& list = m_transfers[channel];
    for (auto it = list.begin(); it != list.end();) {
        if (it->first.localPath == file.localPath) {
            it->second += bytes;
            list.splice(list.begin(), list, it);
            return;
        }
        // a transfer passed on the way that had received bytes has ended
        it = it->second != 0 ? list.erase(it) : std::next(it);
    }
}

void RestoreModel::subtractDownloadedBytes(uint64_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(m_countersLock);
    // A pause may have reset the count since these bytes were added: never below zero.
    m_downloadedBytes -= std::min(bytes, m_downloadedBytes);
    m_bytesAtLastSample -= std::min(bytes, m_bytesAtLastSample);
}

void RestoreModel::beginFileTransfer(const RestoreFile& file, int32_t channel) {
    if (channel < 0 || channel >= kDownloadChannels) return;
    std::lock_guard<std::recursive_mutex> lock(m_transfersLock);
    m_transfers[channel].emplace_back(file, 0);
}

void RestoreModel::endFileTransfer(const RestoreFile& file, int32_t channel) {
    if (channel < 0 || channel >= kDownloadChannels) return;
    std::lock_guard<std::recursive_mutex> lock(m_transfersLock);
    TransferList& list = m_transfers[channel];
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const TransferList::value_type& entry) { return entry.first.localPath == file.localPath; });
    if (it != list.end()) list.erase(it);
}

void RestoreModel::getFilesInTransfer(std::map<int32_t, std::pair<RestoreFile, uint64_t>>& out) const {
    std::lock_guard<std::recursive_mutex> lock(m_transfersLock);
    int32_t row = 0;
    for (const TransferList& list : m_transfers) {
        if (list.empty()) continue;
        out.emplace(row++, list.front());
    }
}

void RestoreModel::clearFilesInTransfer() {
    std::lock_guard<std::recursive_mutex> lock(m_transfersLock);
    for (TransferList& list : m_transfers) list.clear();
}

void RestoreModel::addFilePart(const std::wstring& path, int32_t part, const std::string& keySignature) {
    {
        // The newest part replaces an older record, as the persister's copy does: a stale part number
        // would resume a download into the wrong temporary file.
        std::lock_guard<std::recursive_mutex> lock(m_filesLock);
        m_filePartNumbers[path] = part;
        m_filePartKeys[path] = keySignature;
    }
    filePartAdded(shared_from_this(), path, part, keySignature);
}

std::pair<int32_t, std::string> RestoreModel::getFilePart(const std::wstring& path) const {
    std::pair<int32_t, std::string> result(0, std::string());
    std::lock_guard<std::recursive_mutex> lock(m_filesLock);
    auto number = m_filePartNumbers.find(path);
    if (number != m_filePartNumbers.end()) result.first = number->second;
    auto key = m_filePartKeys.find(path);
    if (key != m_filePartKeys.end()) result.second = key->second;
    return result;
}

void RestoreModel::clearFileParts(const std::wstring& path) {
    bool had;
    {
        std::lock_guard<std::recursive_mutex> lock(m_filesLock);
        had = m_filePartNumbers.erase(path) != 0;
        m_filePartKeys.erase(path);
    }
    if (had) filePartsCleared(shared_from_this(), path);
}

}  // namespace Ulvo
