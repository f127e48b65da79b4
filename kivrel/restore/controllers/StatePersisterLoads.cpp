// What the persister reads back: the stored restores at start-up, refills of a download queue, and the
// pages of restored and failed files the history and progress views ask for.

#include <algorithm>

#include "kivrel/restore/controllers/StatePersister.h"
#include "kivrel/restore/controllers/StatePersisterStatement.h"
#include "kivrel/restore/lib/RegistryStore.h"
#include "kivrel/restore/models/ArchiveRestoreModel.h"
#include "kivrel/restore/models/DecryptFileRestoreModel.h"
#include "kivrel/restore/models/LocalRequests.h"
#include "kivrel/restore/models/MediaRestoreModel.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "platform/path.h"
#include "quarnel/log.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:persist");

static const char* const kFileColumns =
    "SELECT path, size, lastError, stime, failureCount, finishTime, finishCount, format FROM ";

// The columns of a stored restore this program reads, in the layout's order. A database of an older
// version may lack some; those keep their defaults.
static const char* const kRestoreColumns[] = {
    "id",           "restoreName",    "creationDate",      "machineName",       "machineId",
    "machineHash",  "adminId",        "partnerName",       "username",          "state",
    "restoreJSON",  "destination",    "commonRootPath",    "totalFileCount",    "totalFileSize",
    "downloadedCount", "downloadedSize", "startTime",      "endTime",           "rateOverTimeMin",
    "rateOverTimeMax", "rateOverTimeTotal", "rateOverTimeCount", "zephalNetworkLatency", "slaReported",
    "expansionComplete", "overwriteExisting", "encryptionType", "modelType", "vssrestoreIncluded",
    "vssrestoreNeeded", "vssrestoreCompleted"};

std::vector<std::string> StatePersister::tableColumns(const char* table) {
    std::vector<std::string> columns;
    Statement info(m_db, "SELECT name FROM pragma_table_info(?1)", [this](int rc) { logSqlError(rc); });
    if (!info) return columns;
    info.bind(1, Quarnel::toUtf16(table));
    while (info.step()) columns.push_back(Quarnel::toUtf8(info.text(0)));
    return columns;
}

void StatePersister::removeUnselectedRestores() {
    QUARNEL_LOG_TRACE(g_log) << this << " removing unselected restores";
    std::vector<int32_t> ids;
    {
        Statement select(m_db, "SELECT id FROM restores WHERE selected = 0", [this](int rc) { logSqlError(rc); });
        if (!select) return;
        while (select.step()) ids.push_back(select.int32(0));
    }
    for (int32_t id : ids) deleteRestoreRows(id);
}

void StatePersister::loadRestores(int version) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    QUARNEL_LOG_TRACE(g_log) << this << " loading v2 ";
    if (!m_db) return;
    std::vector<std::string> present = tableColumns("restores");
    if (std::find(present.begin(), present.end(), "selected") != present.end()) removeUnselectedRestores();
    // The column list is the table's own, so that no stored restore is lost to a column its version
    // lacked; only the fixed names above ever reach the statement.
    std::vector<std::string> columns;
    for (const char* name : kRestoreColumns)
        for (const std::string& have : present)
            if (sqlite3_stricmp(have.c_str(), name) == 0) columns.push_back(name);
    if (columns.empty()) return;
    std::string sql = "SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i];
    sql += " FROM restores ORDER BY sortIndex";
    Statement rows(m_db, sql, [this](int rc) { logSqlError(rc); });
    if (!rows) return;
    while (rows.step()) loadRestore(rows, columns, version);
    for (const RestoreModel::ptr& restore : m_environment->getRestoreModels()) {
        if (!restore->isEnded()) continue;
        buildFailedFilesTable(restore);
    }
}

// A stored restore's model of its kind (1 archive, 2 decrypt files, 3 device, any other online), made by the
// partner's factory for it; null when its stored request no longer reads. An online model gets an
// account-service adapter of its own, as a restore picked in the wizard has.
static RestoreModel::ptr makeRestoreModel(const std::shared_ptr<PartnerModel>& partner, int32_t kind, int32_t id,
                                          const std::wstring& name, const std::wstring& creationDate,
                                          const std::wstring& machineName, int32_t machineId,
                                          const std::wstring& machineHash, const std::wstring& request) {
    switch (kind) {
        case 1:
            return partner->createArchiveRestoreModel(id, request, name, creationDate, machineName);
        case 2:
            return partner->createDecryptFileRestoreModel(id, request, name, creationDate, machineName);
        case 3:
            // The stored request has no key: the user enters it again before the restore runs.
            return partner->createMediaRestoreModel(id, request, name, creationDate, machineName);
        default:
            return partner->createRestoreModel(id, name, creationDate, machineName, machineId, machineHash, request,
                                               false);
    }
}

void StatePersister::loadRestore(Statement& row, const std::vector<std::string>& columns, int version) {
    auto at = [&](const char* name) {
        for (size_t i = 0; i < columns.size(); ++i)
            if (columns[i] == name) return int(i);
        return -1;
    };
    auto integer = [&](const char* name, int64_t fallback) {
        int i = at(name);
        return i < 0 ? fallback : row.int64(i);
    };
    auto text = [&](const char* name) {
        int i = at(name);
        return i < 0 ? std::wstring() : row.text(i);
    };
    int32_t id = int32_t(integer("id", 0));
    int32_t kind = int32_t(integer("modelType", 0));
    std::shared_ptr<UserModel> user = m_environment->newUser(0, nullptr);
    user->authenticate(text("username"), std::wstring());
    std::shared_ptr<PartnerModel> partner = user->createPartner(int32_t(integer("adminId", 0)), text("partnerName"));
    user->setSelectedPartner(partner);
    RestoreModel::ptr restore =
        makeRestoreModel(partner, kind, id, text("restoreName"), text("creationDate"), text("machineName"),
                         int32_t(integer("machineId", 0)), text("machineHash"), text("restoreJSON"));
    if (!restore) {
        // The row stays, for a program that can read its request.
        QUARNEL_LOG_ERROR(g_log) << this << " cannot resume restore " << id << " of kind " << kind
                                 << ": its stored request does not read";
        return;
    }
    partner->setSelectedRestoreModel(restore);
    restore->setDestination(text("destination"));
    restore->setCommonRootPath(text("commonRootPath"));
    restore->setTotals(int32_t(integer("totalFileCount", 0)), uint64_t(integer("totalFileSize", 0)));
    restore->setProgress(int32_t(integer("downloadedCount", 0)), uint64_t(integer("downloadedSize", 0)));
    restore->setStartTime(integer("startTime", 0));
    restore->setEndTime(integer("endTime", 0));
    restore->setRateStatistics(uint64_t(integer("rateOverTimeMin", 10000)), uint64_t(integer("rateOverTimeMax", 0)),
                               uint64_t(integer("rateOverTimeTotal", 0)), uint64_t(integer("rateOverTimeCount", 0)));
    restore->networkLatency = int32_t(integer("zephalNetworkLatency", -1));
    restore->slaReported = integer("slaReported", 0) != 0;
    restore->onEncryptionType(int32_t(integer("encryptionType", RestoreModel::kUnknownEncryptionType)), false);
    int32_t state = int32_t(integer("state", PENDING));
    if (version < kSchemaVersion && state > 3) state += 2;
    if (state != COMPLETED) {
        loadFileLists(restore);
        loadFileParts(restore);
        loadProgressFromFiles(restore);
    }
    restore->setFailedFileCount(int32_t(countFiles(restore, SearchConstraints(1, 1, std::wstring()),
                                                   RestoreFileStatus::FAILED, "files")));
    RegistryStore::loadCredential(restore);
    RegistryStore::loadKeys(restore);
    restore->setState(state == RESTARTING_ELEVATED ? RUNNING : state);
    m_environment->addRestoreModel(restore);
    if (integer("expansionComplete", 0)) restore->setExpansionComplete();
    restore->overwriteExisting = integer("overwriteExisting", 0) != 0;
    restore->vssIncluded = integer("vssrestoreIncluded", 0) != 0;
    restore->vssNeeded = integer("vssrestoreNeeded", 0) != 0;
    restore->vssCompleted = integer("vssrestoreCompleted", 0) != 0;
    if (restore->vssIncluded && restore->vssNeeded) {
        loadVssPseudoFile(restore, RestoreFileStatus::RESTORED);
        loadVssPseudoFile(restore, RestoreFileStatus::QUEUED);
    }
    loadVolumes(restore);
    if (version > 8 && restore->vssIncluded && restore->vssNeeded) {
        loadVssTask(restore);
        loadVssSetRows(restore);
    }
    m_keptUsers.push_back(user);
    m_keptPartners.push_back(partner);
    QUARNEL_LOG_TRACE(g_log) << this << " loaded restore: " << Quarnel::toUtf8(restore->getDisplayName());
}

std::shared_ptr<RestoreModel::FileList> StatePersister::loadFiles(const RestoreModel::ptr& restore,
                                                                  RestoreFileStatus status) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto files = std::make_shared<RestoreModel::FileList>();
    Statement select(m_db, std::string(kFileColumns) + "files WHERE (restoreId = ?1) and (status = ?2) limit 10000",
                     [this](int rc) { logSqlError(rc); });
    if (!select) return files;
    select.bind(1, int64_t(restore->getRestoreId()));
    select.bind(2, int64_t(status));
    uint32_t total = uint32_t(restore->getTotalFileCount());
    while (select.step()) {
        RestoreFile file = select.fileRow();
        if (file.failureCount > 0 && file.lastError != OxbraeErrorCode::SUCCESS) restore->hasFailures = true;
        // The system-state pseudo file is the model's own, not a queued file.
        if (file.path.compare(0, 5, L"[VSS]") == 0 && uint32_t(file.finishCount) > total) continue;
        files->push_back(std::move(file));
    }
    return files;
}

void StatePersister::loadFileLists(const RestoreModel::ptr& restore) {
    std::shared_ptr<RestoreModel::FileList> queued = loadFiles(restore, RestoreFileStatus::QUEUED);
    std::shared_ptr<RestoreModel::FileList> failed = loadFiles(restore, RestoreFileStatus::FAILED);
    restore->appendFileLists(*queued, *failed);
}

// The stored count can lag the file rows or run ahead of them by the files finished around the last commit
// before a crash. Counted short, the restore would wait for files that are no longer queued; counted over,
// it would end while files are still to come. The rows are what the queue is loaded from, so they decide.
void StatePersister::loadProgressFromFiles(const RestoreModel::ptr& restore) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Statement sum(m_db,
                  "SELECT count(*), coalesce(sum(size), 0) FROM files WHERE restoreId = ?1 AND status IN (?2, ?3) AND "
                  "NOT (substr(path, 1, 5) = '[VSS]' AND finishCount = ?4)",
                  [this](int rc) { logSqlError(rc); });
    if (!sum) return;
    sum.bind(1, int64_t(restore->getRestoreId()));
    sum.bind(2, int64_t(RestoreFileStatus::RESTORED));
    sum.bind(3, int64_t(RestoreFileStatus::FAILED));
    // the system-state pseudo file's ordinal
    sum.bind(4, int64_t(restore->getTotalFileCount()) + 1);
    if (sum.step()) restore->setProgress(sum.int32(0), uint64_t(sum.int64(1)));
}

void StatePersister::loadFileParts(const RestoreModel::ptr& restore) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Statement select(m_db, "SELECT path, filepart, keySignature from fileparts where (restoreId = ?1)",
                     [this](int rc) { logSqlError(rc); });
    if (!select) return;
    select.bind(1, int64_t(restore->getRestoreId()));
    while (select.step()) restore->addFilePart(select.text(0), select.int32(1), select.blob(2));
}

void StatePersister::loadVolumes(const RestoreModel::ptr& restore) {
    if (!restore->expansionCompleted) return;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Statement select(m_db, "SELECT volume, size from restore_volumes where (restoreId = ?1)",
                     [this](int rc) { logSqlError(rc); });
    if (!select) return;
    select.bind(1, int64_t(restore->getRestoreId()));
    RestoreModel::VolumeMap volumes;
    while (select.step()) volumes[select.text(0)] = uint64_t(select.int64(1));
    restore->setVolumeSizes(volumes);
}

void StatePersister::loadVssPseudoFile(const RestoreModel::ptr& restore, RestoreFileStatus status) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Statement select(m_db,
                     std::string(kFileColumns) +
                         "files WHERE (restoreId = ?1) and (status = ?2) and (finishCount >= ?3) and (finishCount <= ?4)",
                     [this](int rc) { logSqlError(rc); });
    if (!select) return;
    int64_t ordinal = int64_t(restore->getTotalFileCount()) + 1;
    select.bind(1, int64_t(restore->getRestoreId()));
    select.bind(2, int64_t(status));
    select.bind(3, ordinal);
    select.bind(4, ordinal);
    while (select.step()) {
        RestoreFile file = select.fileRow();
        if (file.failureCount > 0 && file.lastError != OxbraeErrorCode::SUCCESS) restore->hasFailures = true;
        if (file.path.compare(0, 5, L"[VSS]") != 0) continue;
        restore->setVssPseudoFile(file);
        restore->vssResult = int32_t(file.lastError);
    }
}

void StatePersister::loadVssTask(const RestoreModel::ptr& restore) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    {
        Statement task(m_db, "SELECT request_time, staging_directory FROM vss_restores WHERE (vss_restore_id = ?1)",
                       [this](int rc) { logSqlError(rc); });
        if (task) {
            task.bind(1, int64_t(restore->getRestoreId()));
            if (task.step()) restore->setVssStagingDirectory(task.text(1));
        }
    }
    Statement results(m_db,
                      "SELECT writer_name, component_name, backupset_id, backupset_name, writer_status, "
                      "component_result, restore_flags FROM vss_results WHERE (vss_restore_id = ?1)",
                      [this](int rc) { logSqlError(rc); });
    if (!results) return;
    results.bind(1, int64_t(restore->getRestoreId()));
    std::vector<VssComponentResult> components = restore->getVssComponentResults();
    while (results.step()) {
        VssComponentResult result;
        result.writerName = results.text(0);
        result.componentName = results.text(1);
        result.backupSetId = results.int64(2);
        result.backupSetName = results.text(3);
        result.writerStatus = results.int32(4);
        result.componentResult = results.int32(5);
        result.restoreFlags = results.int32(6);
        components.push_back(std::move(result));
    }
    restore->setVssComponentResults(std::move(components));
}

void StatePersister::loadVssSetRows(const RestoreModel::ptr& restore) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Statement select(m_db, "SELECT set_id, set_name, files_to_download FROM vss_sets WHERE (vss_restore_id = ?1)",
                     [this](int rc) { logSqlError(rc); });
    if (!select) return;
    select.bind(1, int64_t(restore->getRestoreId()));
    std::vector<VssSet> sets = restore->getVssSets();
    while (select.step()) {
        int64_t setId = select.int64(0);
        std::wstring setName = select.text(1);
        // The rows of one set gather into one entry, in row order.
        auto set = std::find_if(sets.begin(), sets.end(), [&](const VssSet& entry) {
            return entry.setId == setId && entry.setName == setName;
        });
        if (set == sets.end()) {
            sets.push_back(VssSet{setId, setName, {}});
            set = sets.end() - 1;
        }
        set->files.push_back(select.utf8(2));
    }
    restore->setVssSets(std::move(sets));
}

void StatePersister::loadVssSets(const RestoreModel::ptr& restore, std::vector<VssSetFolder>& sets) {
    std::string path;
    if (!Platform::nativePath((restore->getVssStagingDirectory() + L"\\conf.dat.decomp").c_str(), path)) {
        QUARNEL_LOG_ERROR(g_log) << this << " no usable system-state staging folder for restore "
                                 << restore->getRestoreId();
        return;
    }
    // Read only: a staging folder without the file is left as it is, not given an empty database.
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        QUARNEL_LOG_ERROR(g_log) << "SQL Error:" << (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return;
    }
    {
        Statement select(db,
                         "SELECT fsitems.set_id, fsitems.folder, set_names.name FROM fsitems, set_names WHERE "
                         "fsitems.set_id = set_names.set_id AND SUBSTR(fsitems.folder, 1, 4) = 'VSS\\' AND "
                         "set_names.language = 'en' AND SUBSTR(set_names.name, 1, 5) = '[VSS]'",
                         [db](int code) {
                             if (code != SQLITE_OK && code != SQLITE_DONE)
                                 QUARNEL_LOG_ERROR(g_log) << "SQL Error:" << sqlite3_errmsg(db);
                         });
        while (select && select.step()) {
            try {
                sets.push_back(VssSetFolder{select.int64(0), select.text(1), select.text(2)});
            } catch (const Quarnel::InvalidUnicodeException&) {
                QUARNEL_LOG_ERROR(g_log) << this << " skipped a system-state set folder whose text is not UTF-8";
            }
        }
    }
    sqlite3_close_v2(db);
}

void StatePersister::resumeLoadedRestores() {
    for (const RestoreModel::ptr& restore : m_environment->getRestoreModels()) {
        connectRestoreModel(restore);
        restore->getEncryptionType(false);
        if (restore->expansionCompleted)
            restore->readyToDownload = true;
        else if (!restore->isEnded())
            restore->restartExpansion(false);  // an ended restore expanded again could only lose its end state
    }
}

void StatePersister::onNeedMoreFiles(const RestoreModel::ptr& restore) {
    std::shared_ptr<RestoreModel::FileList> files = loadFiles(restore, RestoreFileStatus::QUEUED);
    restore->appendFileLists(*files, RestoreModel::FileList());
}

void StatePersister::onLoadErroredFiles(const RestoreModel::ptr& restore,
                                        std::shared_ptr<std::vector<RestoreFile>>& files) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto errored = std::make_shared<std::vector<RestoreFile>>();
    Statement select(m_db,
                     std::string(kFileColumns) + "files WHERE (restoreId = ?1) AND status <> 1 AND lastError <> 0",
                     [this](int rc) { logSqlError(rc); });
    if (select) {
        select.bind(1, int64_t(restore->getRestoreId()));
        while (select.step()) errored->push_back(select.fileRow());
    }
    files = errored;
}

std::string StatePersister::failedFilesTable(const RestoreModel::ptr& restore) {
    return restore->isEnded() ? pagingTableName(restore->getRestoreId()) : "files";
}

// A filter is a substring of the path: LIKE with its wildcards escaped, so "%" and "_" in the text are
// themselves.
static std::wstring likePattern(const std::wstring& filter) {
    std::wstring pattern = L"%";
    for (wchar_t c : filter) {
        if (c == L'%' || c == L'_' || c == L'\\') pattern += L'\\';
        pattern += c;
    }
    return pattern + L"%";
}

uint32_t StatePersister::queryFiles(const RestoreModel::ptr& restore, RestoreModel::FileMap& files,
                                    const SearchConstraints& constraints, RestoreFileStatus status,
                                    const std::string& table) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_db) return 0;
    bool filtered = !constraints.pathFilter.empty();
    std::string sql = std::string(kFileColumns) + table +
                      " WHERE (restoreId = ?1) and (status = ?2) and (finishCount >= ?3) and (finishCount <= ?4)";
    if (filtered) sql += " and path like ?5 ESCAPE '\\' ORDER BY finishCount desc limit 400";
    Statement select(m_db, sql, [this](int rc) { logSqlError(rc); });
    if (!select) return 0;
    select.bind(1, int64_t(restore->getRestoreId()));
    select.bind(2, int64_t(status));
    select.bind(3, int64_t(constraints.minFinishCount));
    select.bind(4, int64_t(constraints.maxFinishCount));
    if (filtered) select.bind(5, likePattern(constraints.pathFilter));
    if (!files) files = std::make_shared<std::map<uint32_t, RestoreFile>>();
    uint32_t rows = 0;
    while (select.step()) {
        RestoreFile file = select.fileRow();
        if (file.failureCount > 0 && file.lastError != OxbraeErrorCode::SUCCESS) restore->hasFailures = true;
        files->emplace(uint32_t(file.finishCount), std::move(file));
        ++rows;
    }
    return filtered ? 0 : rows;
}

uint32_t StatePersister::countFiles(const RestoreModel::ptr& restore, const SearchConstraints& constraints,
                                    RestoreFileStatus status, const std::string& table) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    bool filtered = !constraints.pathFilter.empty();
    std::string sql = "SELECT count() FROM " + table + " WHERE (restoreId = ?1) and (status = ?2)";
    if (filtered) sql += " and path like ?3 ESCAPE '\\'";
    Statement count(m_db, sql, [this](int rc) { logSqlError(rc); });
    if (!count) return 0;
    count.bind(1, int64_t(restore->getRestoreId()));
    count.bind(2, int64_t(status));
    if (filtered) count.bind(3, likePattern(constraints.pathFilter));
    return count.step() ? uint32_t(count.int64(0)) : 0;
}

void StatePersister::queryFileIds(const RestoreModel::ptr& restore, RestoreModel::IdList& ids,
                                  const SearchConstraints& constraints, RestoreFileStatus status,
                                  const std::string& table) {
    if (constraints.pathFilter.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Statement select(m_db,
                     "SELECT finishCount FROM " + table +
                         " WHERE (restoreId = ?1) and (status = ?2) and path like ?3 ESCAPE '\\' ORDER BY finishCount desc",
                     [this](int rc) { logSqlError(rc); });
    if (!select) return;
    select.bind(1, int64_t(restore->getRestoreId()));
    select.bind(2, int64_t(status));
    select.bind(3, likePattern(constraints.pathFilter));
    if (!ids) ids = std::make_shared<std::vector<uint32_t>>();
    while (select.step()) ids->push_back(uint32_t(select.int32(0)));
}

uint32_t StatePersister::queryFailedFiles(const RestoreModel::ptr& restore, RestoreModel::FileMap& files,
                                          const SearchConstraints& constraints) {
    return queryFiles(restore, files, constraints, RestoreFileStatus::FAILED, failedFilesTable(restore));
}

uint32_t StatePersister::countFailedFiles(const RestoreModel::ptr& restore, const SearchConstraints& constraints) {
    return countFiles(restore, constraints, RestoreFileStatus::FAILED, failedFilesTable(restore));
}

void StatePersister::queryFailedFileIds(const RestoreModel::ptr& restore, RestoreModel::IdList& ids,
                                        const SearchConstraints& constraints) {
    if (!constraints.pathFilter.empty()) {
        queryFileIds(restore, ids, constraints, RestoreFileStatus::FAILED, failedFilesTable(restore));
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Statement select(m_db, "SELECT min(finishCount) FROM " + failedFilesTable(restore) + " WHERE (restoreId = ?1)",
                     [this](int rc) { logSqlError(rc); });
    if (!select) return;
    select.bind(1, int64_t(restore->getRestoreId()));
    if (!ids) ids = std::make_shared<std::vector<uint32_t>>();
    if (select.step()) ids->push_back(uint32_t(select.int32(0)));
}

}  // namespace Ulvo
