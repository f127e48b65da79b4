// What the restore model asks others for: the persister's stored files, and the machine's encryption type
// from the account service.

#include <chrono>

#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/VossicAdapter.h"
#include "quarnel/log.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:restoremodel");

// A query signal's answer: the last slot's value, 0 when nothing is connected.
template <class Result>
static uint32_t answer(const Result& result) {
    return result ? *result : 0;
}

uint32_t RestoreModel::queryRestoredFiles(FileMap files, SearchConstraints& constraints) {
    return answer(restoredFilesQuery(shared_from_this(), files, constraints));
}

uint32_t RestoreModel::queryFailedFiles(FileMap files, SearchConstraints& constraints) {
    return answer(failedFilesQuery(shared_from_this(), files, constraints));
}

uint32_t RestoreModel::countRestoredFiles(SearchConstraints& constraints) {
    return answer(restoredFileCountQuery(shared_from_this(), constraints));
}

uint32_t RestoreModel::countFailedFiles(SearchConstraints& constraints) {
    if (constraints.pathFilter.empty()) return uint32_t(m_failedCount.load());
    return answer(failedFileCountQuery(shared_from_this(), constraints));
}

void RestoreModel::queryRestoredFileIds(IdList ids, SearchConstraints& constraints) {
    restoredFileIdsQuery(shared_from_this(), ids, constraints);
}

void RestoreModel::queryFailedFileIds(IdList ids, SearchConstraints& constraints) {
    failedFileIdsQuery(shared_from_this(), ids, constraints);
}

void RestoreModel::requestEncryptionType() {
    std::shared_ptr<VossicAdapter> adapter = getVossicAdapter();
    if (!adapter || m_encryptionType.load() != kUnknownEncryptionType) return;
    {
        std::lock_guard<std::mutex> lock(m_encryptionLock);
        if (m_encryptionTypeRequested) return;
        m_encryptionTypeRequested = true;
        m_encryptionTypeFailed = false;
        std::weak_ptr<RestoreModel> self = weak_from_this();
        m_encryptionConnection = adapter->encryptionTypeLoaded.connect([self](int32_t type, bool failed) {
            if (ptr model = self.lock()) model->onEncryptionType(type, failed);
        });
    }
    adapter->loadEncryptionType(shared_from_this());
}

void RestoreModel::onEncryptionType(int32_t type, bool failed) {
    {
        std::lock_guard<std::mutex> lock(m_encryptionLock);
        if (m_encryptionTypeRequested) {
            m_encryptionTypeRequested = false;
            m_encryptionConnection.disconnect();
            if (failed) {
                m_encryptionTypeFailed = true;
                m_encryptionAnswered.notify_all();
                return;
            }
        }
        m_encryptionType = type;
        m_encryptionAnswered.notify_all();
    }
    encryptionTypeChanged(shared_from_this());
}

int32_t RestoreModel::getEncryptionType(bool cachedOnly) {
    if (cachedOnly) return m_encryptionType.load();
    requestEncryptionType();
    std::unique_lock<std::mutex> lock(m_encryptionLock);
    // 81 waits of a quarter second: about 20 seconds. The answer ends the wait at once.
    if (!m_encryptionAnswered.wait_for(lock, std::chrono::milliseconds(81 * 250),
                                       [this] { return !m_encryptionTypeRequested; })) {
        QUARNEL_LOG_WARN(g_log) << "Did not get the encryption type after 20 seconds; resuming UI";
        return kUnknownEncryptionType;
    }
    if (m_encryptionTypeFailed) {
        QUARNEL_LOG_WARN(g_log) << "Did not get the encryption because error setting encryption or error happened "
                                   "when getting machine info from Vossic; resuming UI ";
        return kUnknownEncryptionType;
    }
    return m_encryptionType.load();
}

}  // namespace Ulvo
