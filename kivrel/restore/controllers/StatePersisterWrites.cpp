// The persister's writes: each model signal that changes a restore becomes its statements here.

#include <ctime>

#include "kivrel/restore/controllers/StatePersister.h"
#include "kivrel/restore/controllers/StatePersisterStatement.h"
#include "kivrel/restore/lib/FileSystemHelper.h"
#include "kivrel/restore/lib/RegistryStore.h"
#include "kivrel/restore/models/LocalRequests.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "quarnel/log.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:persist");

static std::shared_ptr<UserModel> userOf(const RestoreModel::ptr& restore) {
    std::shared_ptr<PartnerModel> partner = restore->getPartner().lock();
    return partner ? partner->getUser().lock() : nullptr;
}

void StatePersister::connectRestoreModel(const RestoreModel::ptr& restore) {
    std::lock_guard<std::mutex> lock(m_connectionsLock);
    // Once only: a restore connected twice would write every change twice.
    if (m_quit || m_restoreConnections.count(restore.get())) return;
    std::vector<boost::signals2::connection>& c = m_restoreConnections[restore.get()];
    RestoreModel& r = *restore;
    typedef RestoreModel::ptr P;
    c.push_back(r.totalsChanged.connect([this](P m) { updateCounts(m); }));
    c.push_back(r.progressChanged.connect([this](P m) { updateProgress(m); }));
    c.push_back(r.fileRestoredSignal.connect(
        [this](P m, RestoreFile f) { updateFileStatus(m, f, RestoreFileStatus::RESTORED); }));
    c.push_back(
        r.fileFailedSignal.connect([this](P m, RestoreFile f) { updateFileStatus(m, f, RestoreFileStatus::FAILED); }));
    c.push_back(r.fileQueued.connect([this](P m, RestoreFile f) { onFileQueued(m, f); }));
    c.push_back(r.vssPseudoFileFinished.connect([this](P m, RestoreFile f) {
        updateFileStatus(m, f, RestoreFileStatus::RESTORED);
        updateVssStatus(m);
        updateVssTask(m, f);
        updateVssResults(m);
    }));
    c.push_back(r.vssPseudoFileSet.connect([this](P m, RestoreFile f) {
        onFileQueued(m, f);
        addVssTask(m);
        updateVssStatus(m);
        addVssSets(m);
    }));
    c.push_back(r.queueOverflow.connect([this](P m, RestoreModel::FileList& queue) { onQueueFlush(m, queue); }));
    c.push_back(r.needMoreFiles.connect([this](P m) { onNeedMoreFiles(m); }));
    c.push_back(r.allFilesRequested.connect(
        [this](P m, std::shared_ptr<std::vector<RestoreFile>>& files) { onLoadErroredFiles(m, files); }));
    c.push_back(r.restoredFilesQuery.connect([this](P m, RestoreModel::FileMap& files, SearchConstraints& limits) {
        return queryFiles(m, files, limits, RestoreFileStatus::RESTORED, "files");
    }));
    c.push_back(r.restoredFileCountQuery.connect(
        [this](P m, SearchConstraints& limits) { return countFiles(m, limits, RestoreFileStatus::RESTORED, "files"); }));
    c.push_back(r.restoredFileIdsQuery.connect([this](P m, RestoreModel::IdList& ids, SearchConstraints& limits) {
        queryFileIds(m, ids, limits, RestoreFileStatus::RESTORED, "files");
    }));
    c.push_back(r.failedFilesQuery.connect([this](P m, RestoreModel::FileMap& files, SearchConstraints& limits) {
        return queryFailedFiles(m, files, limits);
    }));
    c.push_back(
        r.failedFileCountQuery.connect([this](P m, SearchConstraints& limits) { return countFailedFiles(m, limits); }));
    c.push_back(r.failedFileIdsQuery.connect(
        [this](P m, RestoreModel::IdList& ids, SearchConstraints& limits) { queryFailedFileIds(m, ids, limits); }));
    c.push_back(r.filePartAdded.connect([this](P m, std::wstring path, int32_t part, std::string key) {
        saveFilePart(m, path, part, key);
    }));
    c.push_back(r.filePartsCleared.connect([this](P m, std::wstring path) { deleteFileParts(m, path); }));
    c.push_back(r.expansionComplete.connect([this](P m) { onExpansionComplete(m); }));
    c.push_back(r.stateChanged.connect([this](P m) { updateState(m); }));
    c.push_back(r.cancelled.connect([this](P m) { removeRestore(m); }));
    c.push_back(r.failedFilesRequeued.connect([this](P m) { requeueFailedFiles(m); }));
    c.push_back(r.startTimeSet.connect([this](P m) { updateStartTime(m); }));
    c.push_back(r.endTimeSet.connect([this](P m) { updateEndTime(m); }));
    c.push_back(r.rateChanged.connect([this](P m) { updateRates(m); }));
    c.push_back(r.networkLatencyChanged.connect([this](P m) { updateLatency(m); }));
    c.push_back(r.slaReportedChanged.connect([this](P m) { updateSlaReported(m); }));
    c.push_back(r.encryptionTypeChanged.connect([this](P m) { updateEncryptionType(m); }));
    c.push_back(r.destinationChanged.connect([this](P m) { updateDestination(m); }));
    if (std::shared_ptr<UserModel> user = userOf(restore)) {
        // The restore by address only: the user's signals must not keep it alive.
        const RestoreModel* connectedFor = restore.get();
        c.push_back(user->authenticateRequested.connect(
            [this, connectedFor](UserModel::ptr u) { onAuthenticate(u, connectedFor); }));
        c.push_back(user->keyAdded.connect(
            [this, connectedFor](UserModel::ptr u, UserKeyHash key) { onKeyAdded(u, key, connectedFor); }));
    }
}

void StatePersister::disconnectRestoreModel(const RestoreModel::ptr& restore) {
    std::vector<boost::signals2::connection> connections;
    {
        std::lock_guard<std::mutex> lock(m_connectionsLock);
        auto found = m_restoreConnections.find(restore.get());
        if (found == m_restoreConnections.end()) return;
        connections.swap(found->second);
        m_restoreConnections.erase(found);
    }
    for (boost::signals2::connection& connection : connections) connection.disconnect();
}

void StatePersister::onRestoreSelected(const RestoreModel::ptr& restore) { saveNewRestore(restore, false); }

void StatePersister::onRestoreDeselected(const RestoreModel::ptr& restore) { removeRestore(restore); }

void StatePersister::onRestoreAdded(const RestoreModel::ptr& restore) {
    setResumeShortcut(true);
    updateRestore(restore, "update restores set selected = 1 where id=?1", {});
    if (restore->getState() != COMPLETED) {
        keepSecrets(restore->getRestoreId());
        RegistryStore::saveKeys(restore);
    }
    if (restore->expansionCompleted) {
        updateCounts(restore);
        updateProgress(restore);
        saveVolumes(restore);
        saveFileLists(restore);
        updateCommonRootPath(restore);
        restore->readyToDownload = true;
    }
    // Kept for good before it is reported "in_progress", which takes it off the service's ready restores:
    // a kill at any moment leaves one or the other.
    commitNow();
}

void StatePersister::saveNewRestore(const RestoreModel::ptr& restore, bool selected) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        QUARNEL_LOG_TRACE(g_log) << this << " saving new restore: " << Quarnel::toUtf8(restore->getDisplayName());
        if (!m_db) return;
        std::shared_ptr<PartnerModel> partner = restore->getPartner().lock();
        std::shared_ptr<UserModel> user = partner ? partner->getUser().lock() : nullptr;
        if (partner && user) {
            m_keptUsers.push_back(user);
            m_keptPartners.push_back(partner);
            dropEndedRun(restore->getRestoreId());
            Statement insert(
                m_db,
                "INSERT INTO restores (id, restoreName, creationDate, machineName, machineId, machineHash, adminId, "
                "partnerName, username, state, restoreJSON, destination, commonRootPath, startTime, endTime, "
                "rateOverTimeMin, rateOverTimeMax, rateOverTimeTotal, rateOverTimeCount, zephalNetworkLatency, "
                "slaReported, expansionComplete, overwriteExisting, encryptionType, selected, modelType) VALUES (?1, "
                "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
                "?23, ?24, ?25, ?26)",
                [this](int rc) { logSqlError(rc); });
            if (insert) {
                std::vector<uint64_t> rates = restore->getRateStatistics();
                rates.resize(4);
                insert.bind(1, int64_t(restore->getRestoreId()));
                insert.bind(2, restore->getRestoreName());
                insert.bind(3, restore->getCreationDate());
                insert.bind(4, restore->getMachineName());
                insert.bind(5, int64_t(restore->getMachineId()));
                insert.bind(6, restore->getMachineHash());
                insert.bind(7, int64_t(partner->partnerId));
                insert.bind(8, partner->partnerName);
                insert.bind(9, user->username);
                insert.bind(10, int64_t(restore->getState()));
                insert.bind(11, restore->getRestoreJson());
                insert.bind(12, restore->getDestination());
                insert.bind(13, restore->getCommonRootPath());
                insert.bind(14, restore->getStartTime());
                insert.bind(15, restore->getEndTime());
                for (int i = 0; i < 4; ++i) insert.bind(16 + i, int64_t(rates[i]));
                insert.bind(20, int64_t(restore->networkLatency.load()));
                insert.bind(21, int64_t(restore->slaReported.load()));
                insert.bind(22, int64_t(restore->expansionCompleted.load()));
                insert.bind(23, int64_t(restore->overwriteExisting.load()));
                insert.bind(24, int64_t(restore->getEncryptionType(true)));
                insert.bind(25, int64_t(selected));
                insert.bind(26, int64_t(restore->kind()));
                insert.step();
            }
        }
    }
    // The secrets go to the protected store only, never into the database.
    if (restore->getState() != COMPLETED) {
        keepSecrets(restore->getRestoreId());
        RegistryStore::saveCredential(restore);
        RegistryStore::saveKeys(restore);
    }
    connectRestoreModel(restore);
}

// The selected restore of the user's selected partner, when it is the one the slot was connected for.
static RestoreModel::ptr selectedRestoreFor(const std::shared_ptr<UserModel>& user, const RestoreModel* connectedFor) {
    std::shared_ptr<PartnerModel> partner = user ? user->getSelectedPartner() : nullptr;
    RestoreModel::ptr selected = partner ? partner->getSelectedRestoreModel() : nullptr;
    return selected.get() == connectedFor ? selected : nullptr;
}

void StatePersister::onAuthenticate(const std::shared_ptr<UserModel>& user, const RestoreModel* connectedFor) {
    if (RestoreModel::ptr restore = selectedRestoreFor(user, connectedFor)) {
        keepSecrets(restore->getRestoreId());
        RegistryStore::saveCredential(restore);
    }
}

void StatePersister::onKeyAdded(const std::shared_ptr<UserModel>& user, const UserKeyHash& key,
                                const RestoreModel* connectedFor) {
    if (RestoreModel::ptr restore = selectedRestoreFor(user, connectedFor)) {
        keepSecrets(restore->getRestoreId());
        RegistryStore::addKey(restore, key);
    }
}

void StatePersister::removeRestore(const RestoreModel::ptr& restore) {
    QUARNEL_LOG_TRACE(g_log) << this << " removing restore : " << Quarnel::toUtf8(restore->getDisplayName());
    disconnectRestoreModel(restore);
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (std::shared_ptr<UserModel> user = userOf(restore)) m_keptUsers.remove(user);
    // The restore's protected credential and keys go with its rows.
    deleteRestoreRows(restore->getRestoreId());
    deleteSecretsOnceCommitted(restore->getRestoreId());
}

void StatePersister::dropEndedRun(int32_t restoreId) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Statement rows(m_db, "SELECT state FROM restores WHERE id = ?1", [this](int rc) { logSqlError(rc); });
    if (!rows) return;
    rows.bind(1, int64_t(restoreId));
    bool found = false;
    while (rows.step()) {
        if (!isEndedState(rows.int32(0))) return;  // a run that goes on keeps its rows
        found = true;
    }
    if (found) deleteRestoreRows(restoreId);
}

void StatePersister::deleteRestoreRows(int32_t restoreId) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_db) return;
    for (const char* sql :
         {"DELETE FROM restores WHERE id = ?1", "DELETE FROM files WHERE restoreId = ?1",
          "DELETE FROM fileparts WHERE restoreId = ?1", "DELETE FROM restore_volumes WHERE restoreId = ?1",
          "DELETE FROM vss_restores WHERE (vss_restore_id = ?1)", "DELETE FROM vss_results WHERE (vss_restore_id = ?1)",
          "DELETE FROM vss_sets WHERE (vss_restore_id = ?1)"}) {
        Statement statement(m_db, sql, [this](int rc) { logSqlError(rc); });
        if (!statement) continue;
        statement.bind(1, int64_t(restoreId));
        statement.step();
    }
    exec(("DROP TABLE IF EXISTS " + pagingTableName(restoreId)).c_str());
}

void StatePersister::writeFiles(int32_t restoreId, const RestoreModel::FileList& files, RestoreFileStatus status) {
    writeFileList(restoreId, std::list<RestoreFile>(files.begin(), files.end()), status);
}

void StatePersister::writeFileList(int32_t restoreId, const std::list<RestoreFile>& files, RestoreFileStatus status) {
    if (files.empty()) return;
    Statement insert(m_db,
                     "INSERT OR REPLACE INTO files (restoreId, path, size, lastError, stime, status, failureCount, "
                     "finishTime, finishCount, format) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                     [this](int rc) { logSqlError(rc); });
    if (!insert) return;
    for (const RestoreFile& file : files) {
        insert.bind(1, int64_t(restoreId));
        insert.bind(2, file.path);
        insert.bind(3, int64_t(file.size));
        insert.bind(4, int64_t(int32_t(file.lastError)));
        insert.bind(5, file.stime);
        insert.bind(6, int64_t(status));
        insert.bind(7, int64_t(file.failureCount));
        // As the record has them: the queued system-state pseudo file is told from the files by its ordinal.
        insert.bind(8, file.finishTime);
        insert.bind(9, int64_t(file.finishCount));
        insert.bind(10, int64_t(file.format));
        insert.step();
        insert.reset();
    }
}

void StatePersister::saveFileLists(const RestoreModel::ptr& restore) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_db) return;
    auto lists = restore->getFileLists();
    m_commitsEnabled = false;
    writeFiles(restore->getRestoreId(), *lists.first, RestoreFileStatus::QUEUED);
    writeFiles(restore->getRestoreId(), *lists.second, RestoreFileStatus::FAILED);
    writeFileList(restore->getRestoreId(), *restore->getVssPseudoFiles(), RestoreFileStatus::QUEUED);
    endBulkWrite();
}

void StatePersister::onQueueFlush(const RestoreModel::ptr& restore, RestoreModel::FileList& queue) {
    // The model has handed these files over: they are stored from the list given, which is emptied only
    // when stored, so that files that could not be written go back to the model's queue.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_db) return;
    m_commitsEnabled = false;
    uint64_t errorsBefore = m_sqlErrors;
    writeFiles(restore->getRestoreId(), queue, RestoreFileStatus::QUEUED);
    endBulkWrite();
    if (m_sqlErrors == errorsBefore) queue.clear();
}

void StatePersister::insertFile(const RestoreModel::ptr& restore, const RestoreFile& file) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_db) return;
    writeFileList(restore->getRestoreId(), {file}, RestoreFileStatus::QUEUED);
}

void StatePersister::onFileQueued(const RestoreModel::ptr& restore, const RestoreFile& file) {
    if (restore->expansionCompleted) insertFile(restore, file);
}

void StatePersister::updateFileStatus(const RestoreModel::ptr& restore, const RestoreFile& file,
                                      RestoreFileStatus status) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_db) return;
    Statement update(m_db,
                     "UPDATE files SET status= ?3, lastError=?4, finishTime=?5, finishCount=?6, format=?7 where "
                     "restoreId = ?1 and path = ?2",
                     [this](int rc) { logSqlError(rc); });
    if (!update) return;
    bool restored = status == RestoreFileStatus::RESTORED;
    update.bind(1, int64_t(restore->getRestoreId()));
    update.bind(2, file.path);
    update.bind(3, int64_t(status));
    update.bind(4, int64_t(int32_t(file.lastError)));
    update.bind(5, restored ? file.finishTime : 0);
    update.bind(6, int64_t(restored ? file.finishCount : 0));
    update.bind(7, int64_t(file.format));
    update.step();
}

void StatePersister::requeueFailedFiles(const RestoreModel::ptr& restore) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_db) return;
    int32_t count = 0;
    uint64_t bytes = 0;
    {
        Statement sum(m_db, "SELECT count(*), sum(size) FROM files WHERE restoreId=?1 and status=?2",
                      [this](int rc) { logSqlError(rc); });
        if (sum) {
            sum.bind(1, int64_t(restore->getRestoreId()));
            sum.bind(2, int64_t(RestoreFileStatus::FAILED));
            if (sum.step()) {
                count = sum.int32(0);
                bytes = uint64_t(sum.int64(1));
            }
        }
    }
    uint64_t done = restore->getDownloadedBytes();
    restore->setProgress(restore->getProcessedCount() - count, done > bytes ? done - bytes : 0);
    Statement update(m_db, "UPDATE files SET status=?3, lastError=?4 WHERE restoreId=?1 AND status=?2",
                     [this](int rc) { logSqlError(rc); });
    if (!update) return;
    update.bind(1, int64_t(restore->getRestoreId()));
    update.bind(2, int64_t(RestoreFileStatus::FAILED));
    update.bind(3, int64_t(RestoreFileStatus::QUEUED));
    update.bind(4, int64_t(0));
    update.step();
}

void StatePersister::saveFilePart(const RestoreModel::ptr& restore, const std::wstring& path, int32_t part,
                                  const std::string& keySignature) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Statement insert(m_db,
                     "INSERT OR REPLACE INTO fileparts (restoreId, path, filepart, keySignature) VALUES (?1, ?2, ?3, ?4)",
                     [this](int rc) { logSqlError(rc); });
    if (!insert) return;
    insert.bind(1, int64_t(restore->getRestoreId()));
    insert.bind(2, path);
    insert.bind(3, int64_t(part));
    insert.bindBlob(4, keySignature);
    insert.step();
}

void StatePersister::deleteFileParts(const RestoreModel::ptr& restore, const std::wstring& path) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Statement remove(m_db, "DELETE FROM fileparts WHERE restoreId = ?1 AND path = ?2",
                     [this](int rc) { logSqlError(rc); });
    if (!remove) return;
    remove.bind(1, int64_t(restore->getRestoreId()));
    remove.bind(2, path);
    remove.step();
}

void StatePersister::updateRestore(const RestoreModel::ptr& restore, const char* sql,
                                   const std::vector<int64_t>& values) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Statement update(m_db, sql, [this](int rc) { logSqlError(rc); });
    if (!update) return;
    update.bind(1, int64_t(restore->getRestoreId()));
    for (size_t i = 0; i < values.size(); ++i) update.bind(int(i) + 2, values[i]);
    update.step();
}

void StatePersister::updateCounts(const RestoreModel::ptr& restore) {
    QUARNEL_LOG_TRACE(g_log) << this << " updating counts : " << Quarnel::toUtf8(restore->getDisplayName());
    updateRestore(restore,
                  "UPDATE restores SET totalFileCount = ?2, totalFileSize = ?3, remainingMinutes = ?4, "
                  "overwriteExisting = ?5 WHERE id = ?1",
                  {restore->getTotalFileCount(), int64_t(restore->getTotalSize()), restore->getRemainingMinutes(),
                   restore->overwriteExisting.load()});
}

void StatePersister::updateProgress(const RestoreModel::ptr& restore) {
    // The figures are read under the lock: read before it, a thread held up there could write an older
    // count over a newer one.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    updateRestore(restore, "UPDATE restores SET downloadedCount = ?2, downloadedSize = ?3 WHERE id = ?1",
                  {restore->getProcessedCount(), int64_t(restore->getDownloadedBytes())});
}

void StatePersister::updateCommonRootPath(const RestoreModel::ptr& restore) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Statement update(m_db, "UPDATE restores SET commonRootPath = ?2 WHERE id = ?1", [this](int rc) { logSqlError(rc); });
    if (!update) return;
    update.bind(1, int64_t(restore->getRestoreId()));
    update.bind(2, restore->getCommonRootPath());
    update.step();
}

void StatePersister::updateDestination(const RestoreModel::ptr& restore) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    QUARNEL_LOG_TRACE(g_log) << this << " updating destination : " << Quarnel::toUtf8(restore->getDestination());
    Statement update(m_db, "UPDATE restores set destination = ?2 where id = ?1", [this](int rc) { logSqlError(rc); });
    if (!update) return;
    update.bind(1, int64_t(restore->getRestoreId()));
    update.bind(2, restore->getDestination());
    update.step();
}

void StatePersister::updateStartTime(const RestoreModel::ptr& restore) {
    updateRestore(restore, "UPDATE restores SET startTime = ?2 WHERE id = ?1", {restore->getStartTime()});
}

void StatePersister::updateEndTime(const RestoreModel::ptr& restore) {
    updateRestore(restore, "UPDATE restores SET endTime = ?2 WHERE id = ?1", {restore->getEndTime()});
}

void StatePersister::updateRates(const RestoreModel::ptr& restore) {
    std::vector<uint64_t> rates = restore->getRateStatistics();
    rates.resize(4);
    updateRestore(restore,
                  "UPDATE restores SET rateOverTimeMin = ?2, rateOverTimeMax = ?3, rateOverTimeTotal = ?4, "
                  "rateOverTimeCount = ?5, zephalNetworkLatency = ?6 WHERE id = ?1",
                  {int64_t(rates[0]), int64_t(rates[1]), int64_t(rates[2]), int64_t(rates[3]),
                   restore->networkLatency.load()});
}

void StatePersister::updateLatency(const RestoreModel::ptr& restore) {
    updateRestore(restore, "UPDATE restores SET zephalNetworkLatency = ?2 WHERE id = ?1",
                  {restore->networkLatency.load()});
}

void StatePersister::updateSlaReported(const RestoreModel::ptr& restore) {
    updateRestore(restore, "UPDATE restores SET slaReported = ?2 WHERE id = ?1", {restore->slaReported.load()});
}

void StatePersister::updateEncryptionType(const RestoreModel::ptr& restore) {
    updateRestore(restore, "UPDATE restores SET encryptionType = ?2 WHERE id = ?1", {restore->getEncryptionType(true)});
}

void StatePersister::updateVssStatus(const RestoreModel::ptr& restore) {
    QUARNEL_LOG_TRACE(g_log) << this << " updating vss status : " << Quarnel::toUtf8(restore->getDisplayName());
    updateRestore(restore,
                  "UPDATE restores SET vssrestoreIncluded = ?2, vssrestoreNeeded = ?3, vssrestorecompleted = ?4 WHERE "
                  "id = ?1",
                  {restore->vssIncluded.load(), restore->vssNeeded.load(), restore->vssCompleted.load()});
}

std::string StatePersister::pagingTableName(int32_t restoreId) {
    // Made from the integer alone and quoted, so a negative id stays one name.
    return "\"temp_files_" + std::to_string(restoreId) + "\"";
}

void StatePersister::buildFailedFilesTable(const RestoreModel::ptr& restore) {
    std::string name = pagingTableName(restore->getRestoreId());
    exec(("DROP TABLE IF EXISTS " + name).c_str());
    exec(("CREATE TABLE " + name +
          " ( restoreId INTEGER, path VARCHAR, size INTEGER, lastError INTEGER DEFAULT 0, stime INTEGER, status "
          "INTEGER, failureCount INTEGER DEFAULT 0, finishTime INTEGER DEFAULT 0,"
          " finishCount INTEGER PRIMARY KEY AUTOINCREMENT, format INTEGER DEFAULT 0)")
             .c_str());
    Statement copy(m_db,
                   "INSERT INTO " + name +
                       " (restoreId, path, size, lastError, stime, status, failureCount, finishTime, format) SELECT "
                       "restoreId, path, size, lastError, stime, status, failureCount, finishTime, format FROM files "
                       "WHERE (restoreId=?1) AND (status=?2)",
                   [this](int rc) { logSqlError(rc); });
    if (!copy) return;
    copy.bind(1, int64_t(restore->getRestoreId()));
    copy.bind(2, int64_t(RestoreFileStatus::FAILED));
    copy.step();
}

void StatePersister::updateState(const RestoreModel::ptr& restore) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_db) return;
    updateRestore(restore, "UPDATE restores SET state = ?2 WHERE id = ?1", {restore->getState()});
    if (restore->isEnded()) {
        buildFailedFilesTable(restore);
        // An ended restore never needs its credential and keys again, whichever way it ended.
        deleteSecretsOnceCommitted(restore->getRestoreId());
    } else {
        keepSecrets(restore->getRestoreId());
        exec(("DROP TABLE IF EXISTS " + pagingTableName(restore->getRestoreId())).c_str());
    }
}

void StatePersister::onExpansionComplete(const RestoreModel::ptr& restore) {
    saveVolumes(restore);
    saveFileLists(restore);
    updateCommonRootPath(restore);
    updateRestore(restore, "UPDATE restores SET expansionComplete = ?2 WHERE id = ?1", {1});
    int32_t problem =
        checkDestinationSpace(restore->getVolumeSizes(), FileSystemHelper::getFixedDrives(), restore);
    if (problem == 0)
        restore->readyToDownload = true;
    else
        restore->setState((problem & VOLUME_MISSING) ? DESTINATION_MISSING : NOT_ENOUGH_SPACE);
}

void StatePersister::saveVolumes(const RestoreModel::ptr& restore) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    QUARNEL_LOG_TRACE(g_log) << this << " saving volume info for restore: " << Quarnel::toUtf8(restore->getDisplayName());
    Statement insert(m_db, "INSERT OR REPLACE INTO restore_volumes (restoreId, volume, size) VALUES (?1, ?2, ?3)",
                     [this](int rc) { logSqlError(rc); });
    if (!insert) return;
    for (const auto& volume : restore->getVolumeSizes()) {
        insert.bind(1, int64_t(restore->getRestoreId()));
        insert.bind(2, volume.first);
        insert.bind(3, int64_t(volume.second));
        insert.step();
        insert.reset();
    }
}

void StatePersister::addVssTask(const RestoreModel::ptr& restore) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    QUARNEL_LOG_TRACE(g_log) << this << " adding vss restore task : " << Quarnel::toUtf8(restore->getDisplayName());
    Statement insert(m_db,
                     "INSERT INTO vss_restores (vss_restore_id, request_time, staging_directory) VALUES(?1, ?2, ?3)",
                     [this](int rc) { logSqlError(rc); });
    if (!insert) return;
    insert.bind(1, int64_t(restore->getRestoreId()));
    insert.bind(2, int64_t(std::time(nullptr)));
    insert.bind(3, restore->getVssStagingDirectory());
    insert.step();
}

void StatePersister::updateVssTask(const RestoreModel::ptr& restore, const RestoreFile& finished) {
    QUARNEL_LOG_TRACE(g_log) << this << " updating vss restore task : " << Quarnel::toUtf8(restore->getDisplayName());
    // The times of the pseudo file as the finished phase hands it over.
    updateRestore(restore,
                  "UPDATE vss_restores SET start_time = ?2, end_time = ?3, result = ?4 WHERE (vss_restore_id = ?1)",
                  {finished.stime, finished.finishTime, restore->vssResult.load()});
}

void StatePersister::addVssSets(const RestoreModel::ptr& restore) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    QUARNEL_LOG_TRACE(g_log) << this << " adding vss restore sets : " << Quarnel::toUtf8(restore->getDisplayName());
    Statement insert(m_db,
                     "INSERT INTO vss_sets (vss_restore_id, set_id, set_name, files_to_download) VALUES(?1, ?2, ?3, "
                     "?4)",
                     [this](int rc) { logSqlError(rc); });
    if (!insert) return;
    for (const VssSet& set : restore->getVssSets()) {
        for (const std::string& file : set.files) {
            insert.bind(1, int64_t(restore->getRestoreId()));
            insert.bind(2, set.setId);
            insert.bind(3, set.setName);
            insert.bindUtf8(4, file);
            insert.step();
            insert.reset();
        }
    }
}

void StatePersister::updateVssResults(const RestoreModel::ptr& restore) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    QUARNEL_LOG_TRACE(g_log) << this << " updating vss components result : "
                             << Quarnel::toUtf8(restore->getDisplayName());
    updateRestore(restore, "DELETE FROM vss_results WHERE (vss_restore_id = ?1)", {});
    Statement insert(m_db,
                     "INSERT INTO vss_results (vss_restore_id, writer_name, component_name, backupset_id, "
                     "backupset_name, writer_status, component_result, restore_flags) VALUES(?1, ?2, ?3, ?4, ?5, ?6, "
                     "?7, ?8)",
                     [this](int rc) { logSqlError(rc); });
    if (!insert) return;
    for (const VssComponentResult& result : restore->getVssComponentResults()) {
        insert.bind(1, int64_t(restore->getRestoreId()));
        insert.bind(2, result.writerName);
        insert.bind(3, result.componentName);
        insert.bind(4, result.backupSetId);
        insert.bind(5, result.backupSetName);
        insert.bind(6, int64_t(result.writerStatus));
        insert.bind(7, int64_t(result.componentResult));
        insert.bind(8, int64_t(result.restoreFlags));
        insert.step();
        insert.reset();
    }
}

}  // namespace Ulvo
