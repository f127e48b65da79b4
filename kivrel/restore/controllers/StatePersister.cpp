// The persister's life: opening the database, creating or upgrading its schema, the commit thread and quit.

#include "kivrel/restore/controllers/StatePersister.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kivrel/restore/controllers/StatePersisterStatement.h"
#include "kivrel/restore/lib/RegistryStore.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "quarnel/log.h"
#include "quarnel/string.h"

namespace Ulvo {

static Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:persist");

// The schema of version 9, as created for a new database and as the upgrades complete it.
static const char* const kCreateVersions = "CREATE TABLE versions ( version INTEGER )";
static const char* const kCreateRestores =
    "CREATE TABLE restores ( sortIndex INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER, restoreName VARCHAR, "
    "creationDate VARCHAR, machineName VARCHAR, machineId INTEGER, machineHash VARCHAR, adminId INTEGER, "
    "partnerName VARCHAR, username VARCHAR, state INTEGER, restoreJSON VARCHAR, destination VARCHAR, "
    "commonRootPath VARCHAR, totalFileCount INTEGER DEFAULT 0, totalFileSize INTEGER DEFAULT 0, "
    "remainingMinutes INTEGER DEFAULT 0, downloadedCount INTEGER DEFAULT 0, downloadedSize INTEGER DEFAULT 0, "
    "startTime INTEGER DEFAULT 0, endTime INTEGER DEFAULT 0, rateOverTimeMin INTEGER DEFAULT 10000, "
    "rateOverTimeMax INTEGER DEFAULT 0, rateOverTimeTotal INTEGER DEFAULT 0, rateOverTimeCount INTEGER DEFAULT 0, "
    "zephalNetworkLatency INTEGER DEFAULT -1, slaReported INTEGER DEFAULT 0, expansionComplete INTEGER DEFAULT 0, "
    "overwriteExisting INTEGER DEFAULT 0, encryptionType INTEGER DEFAULT 1073741824, selected INTEGER DEFAULT 0, "
    "modelType INTEGER DEFAULT 0, vssrestoreIncluded INTEGER DEFAULT 0, vssrestoreNeeded INTEGER DEFAULT 0, "
    "vssrestoreCompleted INTEGER DEFAULT 0)";
static const char* const kCreateFiles =
    "CREATE TABLE files"
    " ( restoreId INTEGER, path VARCHAR, size INTEGER, lastError INTEGER DEFAULT 0, stime INTEGER, status INTEGER, "
    "failureCount INTEGER DEFAULT 0, finishTime INTEGER DEFAULT 0,"
    " finishCount INTEGER DEFAULT 0, format INTEGER DEFAULT 0, PRIMARY KEY(restoreId, path))";
static const char* const kCreateIdPath = "CREATE UNIQUE INDEX idpath ON files (restoreId, path)";
static const char* const kCreateIdStatus = "CREATE INDEX idstatus ON files (restoreId, status)";
// History pages and the queue's reload select a range of ordinals within one status; without the ordinal in
// the index they walk every row of the status. Older programs ignore it, so the version stays.
static const char* const kCreateIdStatusFinish =
    "CREATE INDEX IF NOT EXISTS idstatusfinish ON files (restoreId, status, finishCount)";
static const char* const kCreateFileParts =
    "CREATE TABLE fileparts ( restoreId INTEGER, path VARCHAR, filepart INTEGER, keySignature BLOB, PRIMARY "
    "KEY(restoreId, path))";
static const char* const kCreateVolumes =
    "CREATE TABLE restore_volumes ( restoreId INTEGER, volume VARCHAR, size INTEGER DEFAULT 0, PRIMARY "
    "KEY(restoreId, volume))";
static const char* const kCreateVssRestores =
    "CREATE TABLE vss_restores (vss_restore_id INTEGER PRIMARY KEY,request_time INTEGER,start_time "
    "INTEGER,end_time INTEGER,result INTEGER,staging_directory TEXT,authoritative INTEGER)";
static const char* const kCreateVssResults =
    "CREATE TABLE vss_results (vss_restore_id INTEGER,writer_name TEXT, component_name TEXT, backupset_id "
    "INTEGER,backupset_name TEXT, writer_status INTEGER,component_result INTEGER,restore_flags INTEGER)";
static const char* const kCreateVssSets =
    "CREATE TABLE vss_sets (vss_restore_id INTEGER,set_id INTEGER,set_name TEXT, files_to_download TEXT, fsitem "
    "TEXT)";

StatePersister::StatePersister(EnvironmentModel::ptr environment, std::wstring programPath)
    : StatePersister(std::move(environment), std::move(programPath), Options()) {}

StatePersister::StatePersister(EnvironmentModel::ptr environment, std::wstring programPath, Options options)
    : m_environment(std::move(environment)), m_programPath(std::move(programPath)), m_options(std::move(options)) {
    open();
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_db) exec("BEGIN TRANSACTION;");
    }
    startCommitThread();
    m_environmentConnections.push_back(m_environment->quitting.connect([this] { onQuit(); }));
    m_environmentConnections.push_back(
        m_environment->restoreAdded.connect([this](RestoreModel::ptr restore) { onRestoreAdded(restore); }));
    m_environmentConnections.push_back(
        m_environment->restoreSelected.connect([this](RestoreModel::ptr restore) { onRestoreSelected(restore); }));
    m_environmentConnections.push_back(m_environment->restoreDeselected.connect(
        [this](RestoreModel::ptr restore) { onRestoreDeselected(restore); }));
}

StatePersister::~StatePersister() {
    // A persister released without quit still ends its transaction and lets go of every model.
    if (!m_quit) onQuit();
}

static std::string xdgFolder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && *value == '/') return value;
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return std::string();
    return std::string(home) + fallback;
}

static bool makeFolder(const std::string& folder) {
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        std::string level = folder.substr(0, at);
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) return true;
    }
}

std::string StatePersister::defaultDatabasePath() {
    std::string data = xdgFolder("XDG_DATA_HOME", "/.local/share");
    if (data.empty()) return std::string();
    std::wstring product = ResourcesHelper::loadRegistryKeyName();
    std::string folder = data + "/" + (product.empty() ? std::string("Ulvo Oxbrae") : Quarnel::toUtf8(product));
    // The folder of an earlier release becomes ours; when ours exists already the rename fails and the
    // old one stays where it is.
    struct stat ours;
    if (::stat(folder.c_str(), &ours) != 0) std::rename((folder + "-v1").c_str(), folder.c_str());
    if (!makeFolder(folder)) return std::string();
    return folder + "/UlvoOxbrae.db";
}

// How long a statement waits for another holder of the file before it fails.
static constexpr int kBusyTimeoutMs = 10000;

void StatePersister::open() {
    QUARNEL_LOG_TRACE(g_log) << this << " open";
    std::string path = m_options.databasePath.empty() ? defaultDatabasePath() : m_options.databasePath;
    if (path.empty()) return;
    int rc = sqlite3_open(path.c_str(), &m_db);
    logSqlError(rc);
    if (rc != SQLITE_OK) {
        closeDatabase("the database could not be opened");
        return;
    }
    // Anyone reading the file (a support tool, a backup) holds it only briefly: a write waits for them
    // rather than failing, which would lose it, or at start-up leave the schema half made.
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    checkSchema();
}

bool StatePersister::hasDatabase() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_db != nullptr;
}

void StatePersister::logSqlError(int code) {
    if (code == SQLITE_OK || code == SQLITE_DONE || code == SQLITE_ROW) return;
    ++m_sqlErrors;
    QUARNEL_LOG_ERROR(g_log) << "SQL Error:" << (m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(code));
}

bool StatePersister::exec(const char* sql) {
    if (!m_db) return false;
    int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    logSqlError(rc);
    return rc == SQLITE_OK;
}

void StatePersister::closeDatabase(const char* why) {
    if (!m_db) return;
    QUARNEL_LOG_ERROR(g_log) << this << " running without the local state database: " << why;
    logSqlError(sqlite3_close_v2(m_db));
    m_db = nullptr;
}

int StatePersister::readVersion() {
    int version = 0;
    Statement query(m_db, "SELECT version FROM versions LIMIT 1", [this](int rc) {
        // A new database has no versions table: that is version 0, not a failure.
        if (rc != SQLITE_ERROR) logSqlError(rc);
    });
    if (query && query.step()) version = query.int32(0);
    QUARNEL_LOG_TRACE(g_log) << this << " version " << version;
    return version;
}

void StatePersister::writeVersion() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_db) return;
    exec("DELETE FROM versions");
    Statement insert(m_db, "INSERT INTO versions (version) VALUES (?1)", [this](int rc) { logSqlError(rc); });
    if (insert) {
        insert.bind(1, int64_t(kSchemaVersion));
        insert.step();
    }
    QUARNEL_LOG_TRACE(g_log) << this << " set version " << kSchemaVersion;
}

void StatePersister::createSchema() {
    QUARNEL_LOG_TRACE(g_log) << this << " creating v" << kSchemaVersion << " schema ";
    exec(kCreateVersions);
    writeVersion();
    // The ordinal index last, where an upgrade adds it too: new and upgraded files have one layout.
    for (const char* sql : {kCreateRestores, kCreateFiles, kCreateIdPath, kCreateIdStatus, kCreateFileParts,
                            kCreateVolumes, kCreateVssRestores, kCreateVssResults, kCreateVssSets,
                            kCreateIdStatusFinish})
        exec(sql);
}

void StatePersister::checkSchema() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    int version = readVersion();
    if (version == 0) {
        createSchema();
    } else if (version < 2 || version > kSchemaVersion) {
        // Another release's layout: never written, so that release can still read it.
        if (version == 1)
            QUARNEL_LOG_ERROR(g_log) << this
                                     << " unsupported database version.  Restart your restore request from the website.";
        else
            QUARNEL_LOG_ERROR(g_log) << this << " unsupported database version " << version;
        closeDatabase("unsupported database version");
        return;
    } else if (!migrate(version)) {
        return;
    } else {
        resumeLoadedRestores();
    }
    if (m_environment->getActiveRestoreModel()) setResumeShortcut(true);
}

bool StatePersister::migrate(int version) {
    // The whole upgrade, the added columns included, is one transaction: a failure leaves the old file
    // exactly as it was, to be upgraded again at the next start.
    uint64_t errorsBefore = m_sqlErrors;
    exec("BEGIN TRANSACTION;");
    // Columns and tables are added where the old file lacks them; what it has already is kept.
    addColumn("files", "finishTime", "INTEGER DEFAULT 0");
    addColumn("files", "finishCount", "INTEGER DEFAULT 0");
    addColumn("files", "format", "INTEGER DEFAULT 0");
    // The tables a restore's rows are deleted from exist before the load removes unselected restores.
    createTable("fileparts", kCreateFileParts);
    createTable("restore_volumes", kCreateVolumes);
    createTable("vss_restores", kCreateVssRestores);
    createTable("vss_results", kCreateVssResults);
    createTable("vss_sets", kCreateVssSets);
    exec(kCreateIdStatusFinish);
    loadRestores(version);
    if (version < 6) {
        rebuildRestores();
    } else {
        addColumn("restores", "modelType", "INTEGER DEFAULT 0");
        addColumn("restores", "vssrestoreIncluded", "INTEGER DEFAULT 0");
        addColumn("restores", "vssrestoreNeeded", "INTEGER DEFAULT 0");
        addColumn("restores", "vssrestoreCompleted", "INTEGER DEFAULT 0");
        // The states above 3 moved up by 2 in version 9; the loader shifted the models already, and the
        // rows follow so that the next start reads the same states.
        if (version < 9) exec("UPDATE restores SET state = state+2 WHERE state >= 4");
    }
    writeVersion();
    if (m_sqlErrors != errorsBefore) {
        QUARNEL_LOG_ERROR(g_log) << this << " upgrade from version " << version << " failed; rolled back";
        exec("ROLLBACK TRANSACTION;");
        closeDatabase("the upgrade failed");
        return false;
    }
    exec("COMMIT TRANSACTION;");
    return true;
}

// Table and column names here are the fixed names of the schema, never outside text.
void StatePersister::addColumn(const char* table, const char* column, const char* definition) {
    std::vector<std::string> columns = tableColumns(table);
    for (const std::string& name : columns)
        if (sqlite3_stricmp(name.c_str(), column) == 0) return;
    exec((std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + definition).c_str());
}

void StatePersister::createTable(const char* table, const char* sql) {
    if (tableColumns(table).empty()) exec(sql);
}

void StatePersister::rebuildRestores() {
    exec("DROP TABLE restores;");
    exec(kCreateRestores);
    EnvironmentModel::RestoreList restores = m_environment->getRestoreModels();
    for (const RestoreModel::ptr& restore : restores) {
        // Saved without connecting: the resume connects every loaded restore once.
        saveNewRestore(restore, true);
        if (restore->expansionCompleted) {
            updateCounts(restore);
            updateProgress(restore);
            restore->readyToDownload = true;
        }
    }
    for (const RestoreModel::ptr& restore : restores) {
        if (restore->getState() != COMPLETED) accountVolumes(restore);
        numberRestoredFiles(restore);
    }
}

// The root of a stored server path: "C:\" of a drive path, "\\server\share\" of a share.
static std::wstring pathRoot(const std::wstring& path) {
    if (path.size() >= 2 && path[1] == L':') return path.substr(0, 2) + L"\\";
    if (path.compare(0, 2, L"\\\\") == 0) {
        size_t server = path.find(L'\\', 2);
        if (server == std::wstring::npos) return path + L"\\";
        size_t share = path.find(L'\\', server + 1);
        return share == std::wstring::npos ? path + L"\\" : path.substr(0, share + 1);
    }
    size_t slash = path.find_first_of(L"\\/", 1);
    return slash == std::wstring::npos ? path : path.substr(0, slash + 1);
}

void StatePersister::accountVolumes(const RestoreModel::ptr& restore) {
    // Bytes per volume root, one root at a time; roots are compared as bound prefixes, never as SQL text.
    RestoreModel::VolumeMap volumes;
    int64_t files = 0;
    uint64_t bytes = 0;
    for (;;) {
        std::string sql = "select path from files where restoreId=?1";
        int parameter = 2;
        for (size_t i = 0; i < volumes.size(); ++i, ++parameter)
            sql += " and substr(path, 1, length(?" + std::to_string(parameter) + ")) <> ?" +
                   std::to_string(parameter);
        sql += " limit 1";
        Statement next(m_db, sql, [this](int rc) { logSqlError(rc); });
        if (!next) return;
        next.bind(1, int64_t(restore->getRestoreId()));
        parameter = 2;
        for (const auto& volume : volumes) next.bind(parameter++, volume.first);
        if (!next.step()) break;
        std::wstring root = pathRoot(next.text(0));
        Statement sum(m_db,
                      "select count(), sum(size) from files where restoreId=?1 and substr(path, 1, length(?2)) = ?2",
                      [this](int rc) { logSqlError(rc); });
        if (!sum) return;
        sum.bind(1, int64_t(restore->getRestoreId()));
        sum.bind(2, root);
        if (!sum.step()) return;
        files += sum.int32(0);
        bytes += uint64_t(sum.int64(1));
        volumes[root] = uint64_t(sum.int64(1));
        if (files >= restore->getTotalFileCount() && bytes >= restore->getTotalSize()) break;
    }
    restore->setVolumeSizes(volumes);
    saveVolumes(restore);
}

void StatePersister::numberRestoredFiles(const RestoreModel::ptr& restore) {
    Statement select(m_db,
                     "SELECT path, size, lastError, stime, failureCount, finishTime, finishCount, format FROM files "
                     "WHERE (restoreId = ?1) and (status = ?2) and (finishCount = 0) limit 10000",
                     [this](int rc) { logSqlError(rc); });
    if (!select) return;
    int32_t number = 1;
    for (;;) {
        select.bind(1, int64_t(restore->getRestoreId()));
        select.bind(2, int64_t(RestoreFileStatus::RESTORED));
        int rows = 0;
        std::vector<RestoreFile> batch;
        while (select.step()) batch.push_back(select.fileRow());
        select.reset();
        for (RestoreFile& file : batch) {
            file.finishCount = number++;
            updateFileStatus(restore, file, RestoreFileStatus::RESTORED);
            ++rows;
        }
        if (rows != kLoadLimit) break;
    }
}

void StatePersister::startCommitThread() {
    m_commitThread = std::thread([this] {
        std::unique_lock<std::mutex> lock(m_commitThreadLock);
        while (!m_commitThreadWake.wait_for(lock, m_options.commitInterval, [this] { return m_commitThreadStop; })) {
            lock.unlock();
            commitTick();
            lock.lock();
        }
    });
}

void StatePersister::stopCommitThread() {
    {
        std::lock_guard<std::mutex> lock(m_commitThreadLock);
        m_commitThreadStop = true;
    }
    m_commitThreadWake.notify_all();
    // Waits for a running tick.
    if (m_commitThread.joinable()) m_commitThread.join();
}

void StatePersister::commitTick() {
    if (!m_commitsEnabled) {
        m_commitMissed = true;
        return;
    }
    commitNow();
}

void StatePersister::commitNow() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_db) return;
    commitAndDeleteSecrets();
    exec("BEGIN TRANSACTION;");
}

void StatePersister::commitAndDeleteSecrets() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!exec("COMMIT TRANSACTION;")) return;
    for (int32_t restoreId : m_secretsToDelete) RegistryStore::deleteRestoreKey(restoreId);
    m_secretsToDelete.clear();
}

void StatePersister::deleteSecretsOnceCommitted(int32_t restoreId) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Outside a transaction every change is committed already.
    if (!m_db || sqlite3_get_autocommit(m_db))
        RegistryStore::deleteRestoreKey(restoreId);
    else
        m_secretsToDelete.insert(restoreId);
}

void StatePersister::keepSecrets(int32_t restoreId) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_secretsToDelete.erase(restoreId);
}

void StatePersister::endBulkWrite() {
    m_commitsEnabled = true;
    if (m_commitMissed.exchange(false)) commitTick();
}

void StatePersister::onQuit() {
    if (m_quit) return;
    m_quit = true;
    commitTick();
    stopCommitThread();
    if (!m_environment->getActiveRestoreModel()) setResumeShortcut(false);
    for (const RestoreModel::ptr& restore : m_environment->getRestoreModels()) disconnectRestoreModel(restore);
    {
        std::lock_guard<std::mutex> lock(m_connectionsLock);
        for (auto& restore : m_restoreConnections)
            for (boost::signals2::connection& connection : restore.second) connection.disconnect();
        m_restoreConnections.clear();
    }
    for (boost::signals2::connection& connection : m_environmentConnections) connection.disconnect();
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_db) return;
    commitAndDeleteSecrets();
    logSqlError(sqlite3_close_v2(m_db));
    m_db = nullptr;
}

}  // namespace Ulvo
