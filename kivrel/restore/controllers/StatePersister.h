#pragma once
// Keeps every restore, its files and its progress in the local state database, upgrades databases of
// earlier versions, rebuilds the stored restores at start-up and resumes them.
//
// Threads: the slots run on whichever thread emitted the model's signal; one recursive lock serialises
// every use of the connection. All writes land in one open transaction that a commit thread ends and
// reopens every commit interval, so a crash loses at most that interval. Text from outside (paths, names,
// roots) only ever reaches SQLite as bound parameters.

#include <sqlite3.h>

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivrel/restore/controllers/RestoreFile.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/RestoreModel.h"

namespace Ulvo {

class PartnerModel;
class UserModel;
struct UserKeyHash;

// One staged folder of a system-state set, as the backup client's configuration lists it.
struct VssSetFolder {
    int64_t setId = 0;
    std::wstring folder;
    std::wstring setName;
};

class StatePersister {
public:
    typedef std::shared_ptr<StatePersister> ptr;
    static constexpr int kSchemaVersion = 9;
    // Queued or failed files read per load or refill.
    static constexpr int kLoadLimit = 10000;

    struct Options {
        // The database file; empty: "<product folder>/<file>" under $XDG_DATA_HOME (~/.local/share).
        std::string databasePath;
        // The folder of the resume entry; empty: $XDG_CONFIG_HOME/autostart (~/.config/autostart).
        std::string autostartFolder;
        std::chrono::milliseconds commitInterval{10000};
    };

    StatePersister(EnvironmentModel::ptr environment, std::wstring programPath);
    StatePersister(EnvironmentModel::ptr environment, std::wstring programPath, Options options);
    ~StatePersister();
    StatePersister(const StatePersister&) = delete;
    StatePersister& operator=(const StatePersister&) = delete;

    // The default database file, taking over the folder of an earlier release; empty when no data folder.
    static std::string defaultDatabasePath();
    // "<folder>/<title>.desktop" of the resume entry.
    std::string resumeEntryPath() const;
    // True while a connection is open (false after quit and for a database this program cannot use).
    bool hasDatabase();

    void commitTick();
    // Commits what is written so far at once, waiting for a bulk write under way.
    void commitNow();
    void endBulkWrite();
    void onQuit();
    void setResumeShortcut(bool create);
    void connectRestoreModel(const RestoreModel::ptr& restore);
    void disconnectRestoreModel(const RestoreModel::ptr& restore);

    // --- Writes on model signals ---
    void onRestoreSelected(const RestoreModel::ptr& restore);
    void onRestoreDeselected(const RestoreModel::ptr& restore);
    void onRestoreAdded(const RestoreModel::ptr& restore);
    void saveNewRestore(const RestoreModel::ptr& restore, bool selected);
    // The user's slots, connected once per restore of the user: each saves for the user's selected
    // restore only on the connection made for that restore, so that a key is stored once.
    void onAuthenticate(const std::shared_ptr<UserModel>& user, const RestoreModel* connectedFor);
    void onKeyAdded(const std::shared_ptr<UserModel>& user, const UserKeyHash& key, const RestoreModel* connectedFor);
    void removeRestore(const RestoreModel::ptr& restore);
    void saveFileLists(const RestoreModel::ptr& restore);
    void onQueueFlush(const RestoreModel::ptr& restore, RestoreModel::FileList& queue);
    void onFileQueued(const RestoreModel::ptr& restore, const RestoreFile& file);
    void updateFileStatus(const RestoreModel::ptr& restore, const RestoreFile& file, RestoreFileStatus status);
    void requeueFailedFiles(const RestoreModel::ptr& restore);
    void saveFilePart(const RestoreModel::ptr& restore, const std::wstring& path, int32_t part,
                      const std::string& keySignature);
    void deleteFileParts(const RestoreModel::ptr& restore, const std::wstring& path);
    void updateCounts(const RestoreModel::ptr& restore);
    void updateProgress(const RestoreModel::ptr& restore);
    void updateCommonRootPath(const RestoreModel::ptr& restore);
    void updateDestination(const RestoreModel::ptr& restore);
    void updateStartTime(const RestoreModel::ptr& restore);
    void updateEndTime(const RestoreModel::ptr& restore);
    void updateRates(const RestoreModel::ptr& restore);
    void updateLatency(const RestoreModel::ptr& restore);
    void updateSlaReported(const RestoreModel::ptr& restore);
    void updateEncryptionType(const RestoreModel::ptr& restore);
    void updateVssStatus(const RestoreModel::ptr& restore);
    void updateState(const RestoreModel::ptr& restore);
    void onExpansionComplete(const RestoreModel::ptr& restore);
    void saveVolumes(const RestoreModel::ptr& restore);
    void addVssTask(const RestoreModel::ptr& restore);
    void updateVssTask(const RestoreModel::ptr& restore, const RestoreFile& finished);
    void addVssSets(const RestoreModel::ptr& restore);
    void updateVssResults(const RestoreModel::ptr& restore);

    // --- Loads and queries ---
    void onNeedMoreFiles(const RestoreModel::ptr& restore);
    void onLoadErroredFiles(const RestoreModel::ptr& restore, std::shared_ptr<std::vector<RestoreFile>>& files);
    uint32_t queryFiles(const RestoreModel::ptr& restore, RestoreModel::FileMap& files,
                        const SearchConstraints& constraints, RestoreFileStatus status, const std::string& table);
    uint32_t countFiles(const RestoreModel::ptr& restore, const SearchConstraints& constraints,
                        RestoreFileStatus status, const std::string& table);
    void queryFileIds(const RestoreModel::ptr& restore, RestoreModel::IdList& ids, const SearchConstraints& constraints,
                      RestoreFileStatus status, const std::string& table);
    uint32_t queryFailedFiles(const RestoreModel::ptr& restore, RestoreModel::FileMap& files,
                              const SearchConstraints& constraints);
    uint32_t countFailedFiles(const RestoreModel::ptr& restore, const SearchConstraints& constraints);
    void queryFailedFileIds(const RestoreModel::ptr& restore, RestoreModel::IdList& ids,
                            const SearchConstraints& constraints);
    // "files", or the quoted paging table of an ended restore's failed files.
    static std::string failedFilesTable(const RestoreModel::ptr& restore);
    static std::string pagingTableName(int32_t restoreId);
    // Appends the staged set folders that "conf.dat.decomp" of the restore's staging folder lists; reads
    // that file on a connection of its own, without the lock, and never creates it.
    void loadVssSets(const RestoreModel::ptr& restore, std::vector<VssSetFolder>& sets);

private:
    class Statement;

    void open();
    void checkSchema();
    int readVersion();
    void writeVersion();
    void createSchema();
    // Upgrades a database of version 2 to 8 in one transaction; a failure rolls it all back.
    bool migrate(int version);
    void addColumn(const char* table, const char* column, const char* definition);
    void createTable(const char* table, const char* sql);
    void rebuildRestores();
    void accountVolumes(const RestoreModel::ptr& restore);
    void numberRestoredFiles(const RestoreModel::ptr& restore);
    void closeDatabase(const char* why);
    bool exec(const char* sql);
    void logSqlError(int code);
    void startCommitThread();
    void stopCommitThread();

    void loadRestores(int version);
    void removeUnselectedRestores();
    void loadRestore(Statement& row, const std::vector<std::string>& columns, int version);
    void loadFileLists(const RestoreModel::ptr& restore);
    void loadFileParts(const RestoreModel::ptr& restore);
    void loadProgressFromFiles(const RestoreModel::ptr& restore);
    void loadVolumes(const RestoreModel::ptr& restore);
    void loadVssPseudoFile(const RestoreModel::ptr& restore, RestoreFileStatus status);
    void loadVssTask(const RestoreModel::ptr& restore);
    void loadVssSetRows(const RestoreModel::ptr& restore);
    void resumeLoadedRestores();
    std::shared_ptr<RestoreModel::FileList> loadFiles(const RestoreModel::ptr& restore, RestoreFileStatus status);
    std::vector<std::string> tableColumns(const char* table);

    void writeFiles(int32_t restoreId, const RestoreModel::FileList& files, RestoreFileStatus status);
    void writeFileList(int32_t restoreId, const std::list<RestoreFile>& files, RestoreFileStatus status);
    void insertFile(const RestoreModel::ptr& restore, const RestoreFile& file);
    void buildFailedFilesTable(const RestoreModel::ptr& restore);
    void deleteRestoreRows(int32_t restoreId);
    // A restore chosen again after its earlier run ended starts over: that run's rows go first.
    void dropEndedRun(int32_t restoreId);
    void updateRestore(const RestoreModel::ptr& restore, const char* sql, const std::vector<int64_t>& values);
    // A restore's credential and keys go only once the change that makes them needless is committed, so
    // that a kill in between never leaves a restore to resume without its secrets.
    void deleteSecretsOnceCommitted(int32_t restoreId);
    void keepSecrets(int32_t restoreId);
    void commitAndDeleteSecrets();

    const EnvironmentModel::ptr m_environment;
    sqlite3* m_db = nullptr;
    std::recursive_mutex m_lock;
    const std::wstring m_programPath;
    const Options m_options;
    std::list<std::shared_ptr<UserModel>> m_keptUsers;
    std::list<std::shared_ptr<PartnerModel>> m_keptPartners;
    // Read by the commit thread without the lock, so that a tick during a bulk write returns at once.
    std::atomic<bool> m_commitsEnabled{true};
    // A tick that found a bulk write running: the write commits when it ends, so that back-to-back bulk
    // writes cannot hold every change uncommitted.
    std::atomic<bool> m_commitMissed{false};
    // Restores whose secrets go with the next commit; under m_lock.
    std::set<int32_t> m_secretsToDelete;
    // Raised by every failed statement; the upgrade compares it to know whether to roll back.
    uint64_t m_sqlErrors = 0;

    std::thread m_commitThread;
    std::mutex m_commitThreadLock;
    std::condition_variable m_commitThreadWake;
    bool m_commitThreadStop = false;

    std::mutex m_connectionsLock;
    std::map<const RestoreModel*, std::vector<boost::signals2::connection>> m_restoreConnections;
    std::vector<boost::signals2::connection> m_environmentConnections;
    bool m_quit = false;
};

}  // namespace Ulvo
