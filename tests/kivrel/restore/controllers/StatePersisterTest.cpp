// The state persister against the sqlite3 tool: databases of every earlier layout made by the tool and
// upgraded, the writes of model signals read back by the tool, history pages compared with the tool's own
// answers, a writer killed mid-write, and the resume entry checked by desktop-file-validate.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivrel/restore/controllers/StatePersister.h"
#include "kivrel/restore/lib/RegistryStore.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/DecryptFileRestoreModel.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/LocalRequests.h"
#include "kivrel/restore/models/MediaRestoreModel.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "quarnel/string.h"
#include "support/captured_log.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

namespace {

using Ulvo::StatePersister;

// The layout of version 9, as the sqlite3 tool is given it.
const char* const kSchema9 =
    "CREATE TABLE versions ( version INTEGER );\n"
    "CREATE TABLE restores ( sortIndex INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER, restoreName VARCHAR, "
    "creationDate VARCHAR, machineName VARCHAR, machineId INTEGER, machineHash VARCHAR, adminId INTEGER, "
    "partnerName VARCHAR, username VARCHAR, state INTEGER, restoreJSON VARCHAR, destination VARCHAR, "
    "commonRootPath VARCHAR, totalFileCount INTEGER DEFAULT 0, totalFileSize INTEGER DEFAULT 0, remainingMinutes "
    "INTEGER DEFAULT 0, downloadedCount INTEGER DEFAULT 0, downloadedSize INTEGER DEFAULT 0, startTime INTEGER "
    "DEFAULT 0, endTime INTEGER DEFAULT 0, rateOverTimeMin INTEGER DEFAULT 10000, rateOverTimeMax INTEGER DEFAULT 0, "
    "rateOverTimeTotal INTEGER DEFAULT 0, rateOverTimeCount INTEGER DEFAULT 0, zephalNetworkLatency INTEGER DEFAULT "
    "-1, slaReported INTEGER DEFAULT 0, expansionComplete INTEGER DEFAULT 0, overwriteExisting INTEGER DEFAULT 0, "
    "encryptionType INTEGER DEFAULT 1073741824, selected INTEGER DEFAULT 0, modelType INTEGER DEFAULT 0, "
    "vssrestoreIncluded INTEGER DEFAULT 0, vssrestoreNeeded INTEGER DEFAULT 0, vssrestoreCompleted INTEGER DEFAULT "
    "0);\n"
    "CREATE TABLE files ( restoreId INTEGER, path VARCHAR, size INTEGER, lastError INTEGER DEFAULT 0, stime "
    "INTEGER, status INTEGER, failureCount INTEGER DEFAULT 0, finishTime INTEGER DEFAULT 0, finishCount INTEGER "
    "DEFAULT 0, format INTEGER DEFAULT 0, PRIMARY KEY(restoreId, path));\n"
    "CREATE UNIQUE INDEX idpath ON files (restoreId, path);\n"
    "CREATE INDEX idstatus ON files (restoreId, status);\n"
    "CREATE TABLE fileparts ( restoreId INTEGER, path VARCHAR, filepart INTEGER, keySignature BLOB, PRIMARY "
    "KEY(restoreId, path));\n"
    "CREATE TABLE restore_volumes ( restoreId INTEGER, volume VARCHAR, size INTEGER DEFAULT 0, PRIMARY "
    "KEY(restoreId, volume));\n"
    "CREATE TABLE vss_restores (vss_restore_id INTEGER PRIMARY KEY,request_time INTEGER,start_time "
    "INTEGER,end_time INTEGER,result INTEGER,staging_directory TEXT,authoritative INTEGER);\n"
    "CREATE TABLE vss_results (vss_restore_id INTEGER,writer_name TEXT, component_name TEXT, backupset_id "
    "INTEGER,backupset_name TEXT, writer_status INTEGER,component_result INTEGER,restore_flags INTEGER);\n"
    "CREATE TABLE vss_sets (vss_restore_id INTEGER,set_id INTEGER,set_name TEXT, files_to_download TEXT, fsitem "
    "TEXT);\n";

// The index that history pages range over, added to databases of every version without a version change.
const std::string kOrdinalIndex = "CREATE INDEX idstatusfinish ON files (restoreId, status, finishCount)";

// Removes the first occurrence of piece. On a miss, ASSERT_NE records a fatal failure and returns
// from cut alone, so the caller carries on with the text unchanged.
void cut(std::string& text, const std::string& piece) {
    size_t at = text.find(piece);
    ASSERT_NE(at, std::string::npos) << piece;
    text.erase(at, piece.size());
}

// The layout of an earlier version: what each version lacked of version 9.
std::string schemaOf(int version) {
    // Features are peeled off in descending version order. For example, schemaOf(5) loses the vss
    // columns and tables (below 9), modelType (below 8) and format (below 7). It also loses
    // finishTime, finishCount and restore_volumes (below 6), but keeps selected, encryptionType,
    // overwriteExisting and fileparts.
    std::string schema = kSchema9;
    if (version < 9) {
        cut(schema, ", vssrestoreIncluded INTEGER DEFAULT 0, vssrestoreNeeded INTEGER DEFAULT 0, "
                      "vssrestoreCompleted INTEGER DEFAULT 0");
        // The vss tables are the last three statements of kSchema9, so cutting from the first of
        // them to the end removes all three.
        cut(schema, schema.substr(schema.find("CREATE TABLE vss_restores")));
    }
    if (version < 8) cut(schema, ", modelType INTEGER DEFAULT 0");
    if (version < 7) cut(schema, ", format INTEGER DEFAULT 0");
    if (version < 6) {
        cut(schema, ", finishTime INTEGER DEFAULT 0, finishCount INTEGER DEFAULT 0");
        // Erases one statement, from its CREATE up to and including its newline.
        size_t at = schema.find("CREATE TABLE restore_volumes");
        schema.erase(at, schema.find('\n', at) + 1 - at);
    }
    if (version < 5) cut(schema, ", selected INTEGER DEFAULT 0");
    if (version < 4) cut(schema, ", encryptionType INTEGER DEFAULT 1073741824");
    if (version < 3) {
        cut(schema, ", overwriteExisting INTEGER DEFAULT 0");
        size_t at = schema.find("CREATE TABLE fileparts");
        schema.erase(at, schema.find('\n', at) + 1 - at);
    }
    return schema;
}

std::string sqlite(const std::string& db, const std::string& sql) {
    std::string output;
    // The SQL is passed as one argument in batch mode; a non-zero exit is recorded along with the
    // SQL and the tool's output, and the output is returned either way.
    EXPECT_EQ(TestPeers::runCommand({"sqlite3", "-batch", db, sql}, &output), 0) << sql << "\n" << output;
    return output;
}

// Every table's columns in order, as the tool reads them.
std::string columnsOf(const std::string& db) {
    // One line per column, "table.column type default", in column order. The temp_files_ paging
    // tables are left out, so a database that has them compares equal with a fresh one.
    return sqlite(db,
                  "SELECT m.name || '.' || p.name || ' ' || p.type || ' ' || ifnull(p.dflt_value, '') FROM "
                  "sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table' AND m.name NOT LIKE "
                  "'sqlite%' AND m.name NOT LIKE 'temp_files_%' ORDER BY m.name, p.cid;");
}

class StatePersisterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The persister's database and autostart folder both live in the temporary directory; no
        // persister exists until start().
        env_.set("XDG_DATA_HOME", dir_.file("data"));
        env_.set("XDG_CONFIG_HOME", dir_.file("config"));
        env_.set("LANG", "C");
        ResourcesHelper::createInstance(L"ja");
        options_.databasePath = db();
        options_.autostartFolder = dir_.file("autostart");
    }
    void TearDown() override {
        // Reloaded restores that were still expanding have expanders running on threads of their own.
        if (environment_)
            for (const Ulvo::RestoreModel::ptr& restore : environment_->getRestoreModels()) restore->stopExpansion();
        persister_.reset();
        ResourcesHelper::destroyInstance();
    }

    std::string db() const { return dir_.file("state.db"); }
    // What the tool reads once the open transaction is committed.
    std::string committed(const std::string& sql) {
        // The persister keeps a transaction open between commits; without commitTick the tool
        // would not see the pending writes.
        persister_->commitTick();
        return sqlite(db(), sql);
    }
    void start(std::chrono::milliseconds interval = std::chrono::milliseconds(10000),
               const std::wstring& program = L"/opt/ulvo/UlvoOxbrae") {
        // The default interval is ten seconds, long compared with a test, while tests that want
        // the commit thread ticking pass a shorter one; the program path is what the resume entry
        // starts.
        options_.commitInterval = interval;
        persister_ = std::make_unique<StatePersister>(environment_, program, options_);
    }
    void quit() { environment_->quit(); }
    // The next run of the program over the same files.
    void restart() {
        // Quits the current environment and destroys its persister before building new ones over
        // the same file, so restores reload from what was committed.
        quit();
        persister_.reset();
        environment_ = std::make_shared<Ulvo::EnvironmentModel>();
        start();
    }
    // An empty database of the current layout, for the tool to fill.
    void makeDatabase(const std::string& rows) {
        // The start, quit and reset leave an empty database of the current layout. The tool's rows
        // are then added while no persister holds the file, and the fresh environment waits for
        // the caller's start() to load them.
        start();
        quit();
        persister_.reset();
        sqlite(db(), rows);
        environment_ = std::make_shared<Ulvo::EnvironmentModel>();
    }

    // A restore of the wizard's, tied to a user and partner that the test keeps.
    Ulvo::RestoreModel::ptr makeRestore(int32_t id) {
        // The restore reaches its partner and user through lock() on weak pointers, so without
        // these vectors both would be freed when this function returns.
        users_.push_back(std::make_shared<Ulvo::UserModel>());
        partners_.push_back(std::make_shared<Ulvo::PartnerModel>(users_.back(), 7, L"Partner"));
        return partners_.back()->createRestoreModel(id, L"Restore", L"2026/12/11 04:11:03 -700", L"machine", 9,
                                                    L"hash", L"{}");
    }

    TestPeers::TempDir dir_{"state-persister-test"};
    TestSupport::ScopedEnvironment env_;
    StatePersister::Options options_;
    Ulvo::EnvironmentModel::ptr environment_ = std::make_shared<Ulvo::EnvironmentModel>();
    std::unique_ptr<StatePersister> persister_;
    std::vector<std::shared_ptr<Ulvo::UserModel>> users_;
    std::vector<std::shared_ptr<Ulvo::PartnerModel>> partners_;
};

TEST_F(StatePersisterTest, NewDatabaseHasTheLayoutOfVersion9) {
    // The tool builds the expected layout from kSchema9 plus the ordinal index, and the
    // persister's new file must match its .schema exactly; with no restore running, no resume
    // entry is written.
    start();
    quit();
    std::string oracle = dir_.file("oracle.db");
    sqlite(oracle, kSchema9 + kOrdinalIndex + ";");
    EXPECT_EQ(sqlite(db(), ".schema"), sqlite(oracle, ".schema"));
    EXPECT_EQ(sqlite(db(), "SELECT version FROM versions;"), "9\n");
    EXPECT_TRUE(environment_->getRestoreModels().empty());
    EXPECT_NE(access(persister_->resumeEntryPath().c_str(), F_OK), 0);
}

TEST_F(StatePersisterTest, DefaultFolderTakesOverTheEarlierReleasesFolder) {
    std::string data = dir_.file("data");
    // Only the old folder exists, so defaultDatabasePath moves it, database and all, to the new
    // name.
    ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((data + "/Ulvo Oxbrae-v1").c_str(), 0700), 0);
    sqlite(data + "/Ulvo Oxbrae-v1/UlvoOxbrae.db", std::string(kSchema9) + "INSERT INTO versions VALUES (9);");
    EXPECT_EQ(StatePersister::defaultDatabasePath(), data + "/Ulvo Oxbrae/UlvoOxbrae.db");
    EXPECT_NE(access((data + "/Ulvo Oxbrae-v1").c_str(), F_OK), 0);
    EXPECT_EQ(sqlite(data + "/Ulvo Oxbrae/UlvoOxbrae.db", "SELECT version FROM versions;"), "9\n");

    // When both exist, ours is used and the old one stays.
    ASSERT_EQ(mkdir((data + "/Ulvo Oxbrae-v1").c_str(), 0700), 0);
    EXPECT_EQ(StatePersister::defaultDatabasePath(), data + "/Ulvo Oxbrae/UlvoOxbrae.db");
    EXPECT_EQ(access((data + "/Ulvo Oxbrae-v1").c_str(), F_OK), 0);
}

// A database of every earlier version, made by the tool with rows, is upgraded in place: the same
// columns as a new one, intact, version 9, the restore loaded in its shifted state.
TEST_F(StatePersisterTest, EveryEarlierVersionIsUpgraded) {
    // A fresh version 9 database made by the tool is the reference for comparing columns.
    std::string fresh = dir_.file("fresh.db");
    sqlite(fresh, kSchema9);
    for (int version = 2; version <= 9; ++version) {
        SCOPED_TRACE(version);
        unlink(db().c_str());
        // Restore 42 is selected, in state 4 before version 9 and 6 in version 9; from version 5
        // an unselected restore 43 is added too. Its files are a (restored), b (failed with error
        // 5 and one failure) and c (queued).
        std::string rows = "INSERT INTO versions VALUES (" + std::to_string(version) +
                           ");"
                           "INSERT INTO restores (id, restoreName, machineName, adminId, partnerName, state, "
                           "totalFileCount, totalFileSize" +
                           std::string(version >= 5 ? ", selected" : "") + ") VALUES (42, 'R', 'M', 7, 'P', " + (version < 9 ? "4" : "6") + ", 3, 30" +
                           (version >= 5 ? ", 1" : "") + ");";
        if (version >= 5)
            rows += "INSERT INTO restores (id, restoreName, state, selected) VALUES (43, 'unselected', 0, 0);";
        // Before version 6 there is no finishCount column, so numbering a is left to the upgrade.
        std::string restoredOrdinal = version >= 6 ? ", finishCount" : "";
        rows += "INSERT INTO files (restoreId, path, size, stime, status" + restoredOrdinal +
                ") VALUES (42, 'C:\\a.txt', 10, 1, 1" + (version >= 6 ? ", 1" : "") +
                ");"
                "INSERT INTO files (restoreId, path, size, stime, status, lastError, failureCount) VALUES (42, "
                "'C:\\b.txt', 10, 1, 2, 5, 1);"
                "INSERT INTO files (restoreId, path, size, stime, status) VALUES (42, 'C:\\c.txt', 10, 1, 0);";
        sqlite(db(), schemaOf(version) + rows);
        const char* layout = "SELECT sql FROM sqlite_master WHERE name NOT LIKE 'temp_files_%' ORDER BY rowid;";
        // The layout before the upgrade, kept for the version 9 case, where only the index may be
        // added.
        std::string before = sqlite(db(), layout);

        environment_ = std::make_shared<Ulvo::EnvironmentModel>();
        TestSupport::CapturedLog log("restore:persist");
        start();
        ASSERT_TRUE(persister_->hasDatabase()) << ::testing::PrintToString(log.lines());
        // Completed: the old 4 moved up by 2.
        int32_t state = 6;
        // Only restore 42 is loaded; the unselected 43 is also gone from the file afterwards, as
        // the restores query below shows.
        ASSERT_EQ(environment_->getRestoreModels().size(), 1u);
        Ulvo::RestoreModel::ptr restore = environment_->getRestoreModels().front();
        EXPECT_EQ(restore->getState(), state);
        // Connected once, even when the upgrade saved it anew.
        EXPECT_EQ(restore->stateChanged.num_slots(), 1u);
        quit();
        persister_.reset();

        EXPECT_EQ(sqlite(db(), "PRAGMA integrity_check;"), "ok\n");
        EXPECT_EQ(sqlite(db(), "SELECT version FROM versions;"), "9\n");
        // Names, types and defaults of the columns match a fresh database, so every missing column
        // was added with its default.
        EXPECT_EQ(columnsOf(db()), columnsOf(fresh));
        if (version == 9) {
            // For version 9 the only change is the ordinal index appended at the end.
            EXPECT_EQ(sqlite(db(), layout), before + kOrdinalIndex + "\n");
        }
        // The ended restore's failed files, numbered for paging.
        EXPECT_EQ(sqlite(db(), "SELECT finishCount, path FROM temp_files_42;"), "1|C:\\b.txt\n");
        EXPECT_EQ(sqlite(db(), "SELECT id, state FROM restores;"), "42|" + std::to_string(state) + "\n");
        // In every version a's finishCount ends as 1, including versions before 6 that stored
        // none; b keeps 0 in files, because its paging number lives in temp_files_42.
        EXPECT_EQ(sqlite(db(), "SELECT path, status, finishCount FROM files ORDER BY path;"),
                  "C:\\a.txt|1|1\nC:\\b.txt|2|0\nC:\\c.txt|0|0\n");
    }
}

// A database the tool made without the ordinal index gains it at open, the page query ranges over it
// rather than walking every row of the status, and the version an older program checks stays.
TEST_F(StatePersisterTest, DatabaseWithoutTheOrdinalIndexGainsItAtOpen) {
    // The tool's version 9 database lacks the idstatusfinish index.
    sqlite(db(), kSchema9 + std::string("INSERT INTO versions VALUES (9);"));
    start();
    ASSERT_TRUE(persister_->hasDatabase());
    quit();
    persister_.reset();
    EXPECT_EQ(sqlite(db(), "SELECT sql FROM sqlite_master WHERE name = 'idstatusfinish';"), kOrdinalIndex + "\n");
    EXPECT_EQ(sqlite(db(), "SELECT version FROM versions;"), "9\n");
    // The plan must show the search ranging over finishCount through the index rather than
    // scanning every row of the status.
    std::string plan = sqlite(db(), "EXPLAIN QUERY PLAN SELECT path FROM files WHERE (restoreId = 42) and (status = 1) "
                                    "and (finishCount >= 1) and (finishCount <= 401);");
    EXPECT_NE(plan.find("INDEX idstatusfinish (restoreId=? AND status=? AND finishCount>"),
              std::string::npos)
        << plan;
}

TEST_F(StatePersisterTest, StateShiftOfVersion8ReachesTheRowsAndTheModels) {
    // Two selected, expanded version 8 restores of admin 7, in states 3 and 5.
    sqlite(db(), schemaOf(8) +
                     "INSERT INTO versions VALUES (8);"
                     "INSERT INTO restores (id, state, selected, adminId, expansionComplete) VALUES (1, 3, 1, 7, 1), "
                     "(2, 5, 1, 7, 1);");
    start();
    std::vector<int32_t> states;
    for (const auto& restore : environment_->getRestoreModels()) states.push_back(restore->getState());
    // 3 stays; 5 was "paused" before the two new states and is 7 now.
    EXPECT_EQ(states, (std::vector<int32_t>{3, 7}));
    quit();
    // The shifted states are written back to the rows, not only set on the models.
    EXPECT_EQ(sqlite(db(), "SELECT id, state FROM restores ORDER BY id;"), "1|3\n2|7\n");
}

// Versions this program does not know are neither loaded nor written; it runs on without a database.
TEST_F(StatePersisterTest, UnknownVersionsAreLeftUntouched) {
    for (int version : {1, 10}) {
        SCOPED_TRACE(version);
        unlink(db().c_str());
        // A database in the version 2 layout, stamped version 1 or 10, holding one restore.
        sqlite(db(), schemaOf(2) + "INSERT INTO versions VALUES (" + std::to_string(version) +
                         ");INSERT INTO restores (id, state) VALUES (42, 1);");
        // The raw bytes are kept to prove the file is not written at all.
        std::string before = TestPeers::readFile(db());
        TestSupport::CapturedLog log("restore:persist");
        environment_ = std::make_shared<Ulvo::EnvironmentModel>();
        start();
        EXPECT_FALSE(persister_->hasDatabase());
        EXPECT_TRUE(environment_->getRestoreModels().empty());
        // A restore selected and handed over while there is no database must still leave the file
        // untouched.
        Ulvo::RestoreModel::ptr restore = makeRestore(5);
        environment_->setSelectedRestoreModel(restore);
        environment_->restoreSelected(restore);
        quit();
        persister_.reset();
        EXPECT_EQ(TestPeers::readFile(db()), before);
        std::string said;
        for (const std::string& line : log.lines()) said += line + "\n";
        EXPECT_NE(said.find("running without the local state database"), std::string::npos) << said;
        if (version == 1) {
            EXPECT_NE(said.find("Restart your restore request from the website."), std::string::npos);
        }
    }
}

// An upgrade that fails half-way leaves the old file as it was, not half upgraded.
TEST_F(StatePersisterTest, FailedUpgradeIsRolledBack) {
    // The trigger aborts any update of restores, so the upgrade's state shift of restore 1, in
    // state 5, fails part-way.
    sqlite(db(), schemaOf(8) +
                     "INSERT INTO versions VALUES (8);"
                     "INSERT INTO restores (id, state, selected, adminId) VALUES (1, 5, 1, 7);"
                     "CREATE TRIGGER refuse BEFORE UPDATE ON restores BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    std::string before = sqlite(db(), ".schema");
    start();
    EXPECT_FALSE(persister_->hasDatabase());
    quit();
    // Schema, version, row and integrity are all as before, so every step of the upgrade was
    // undone.
    EXPECT_EQ(sqlite(db(), ".schema"), before);
    EXPECT_EQ(sqlite(db(), "SELECT version FROM versions;"), "8\n");
    EXPECT_EQ(sqlite(db(), "SELECT state FROM restores;"), "5\n");
    EXPECT_EQ(sqlite(db(), "PRAGMA integrity_check;"), "ok\n");
}

RestoreFile fileAt(const std::wstring& path, int32_t finishCount = 0, int64_t finishTime = 0) {
    // Every file has size 10 and stime 77; finishCount and finishTime default to 0, as for a
    // queued file.
    RestoreFile file;
    file.path = path;
    file.size = 10;
    file.stime = 77;
    file.finishCount = finishCount;
    file.finishTime = finishTime;
    return file;
}

// A restore's life through the wizard and its signals, each step read back by the tool.
TEST_F(StatePersisterTest, ModelSignalsReachTheRows) {
    start();
    Ulvo::RestoreModel::ptr dropped = makeRestore(41);
    environment_->restoreSelected(dropped);
    // restoreSelected alone writes the row, with selected 0.
    EXPECT_EQ(committed("SELECT id, selected FROM restores;"), "41|0\n");
    Ulvo::RestoreModel::ptr restore = makeRestore(42);
    environment_->restoreDeselected(dropped);
    environment_->restoreSelected(restore);
    restore->pause();
    environment_->addRestoreModel(restore);
    // After 41 is deselected and 42 is selected, paused and added, the table holds 42 alone, with
    // selected 1.
    EXPECT_EQ(committed("SELECT id, selected FROM restores;"), "42|1\n");

    Ulvo::RestoreModel::FileList overflow{fileAt(L"C:\\a"), fileAt(L"C:\\b"), fileAt(L"C:\\c")};
    // queueOverflow takes the files, leaving the list empty, and writes each one as queued.
    restore->queueOverflow(restore, overflow);
    EXPECT_TRUE(overflow.empty());
    // Queueing a again adds no row: files are keyed by restore id and path, and the read-back
    // below holds three rows.
    restore->queueOverflow(restore, overflow = {fileAt(L"C:\\a")});
    restore->fileRestoredSignal(restore, fileAt(L"C:\\a", 1, 500));
    RestoreFile failed = fileAt(L"C:\\b", 9, 600);
    failed.lastError = OxbraeErrorCode(5);
    // The failed file is stored with status 2 and its error, with finishTime and finishCount 0
    // whatever the record carries.
    restore->fileFailedSignal(restore, failed);
    // The key signature holds three bytes with a zero in the middle, so it has to be stored by
    // length; it is read back as hex.
    restore->filePartAdded(restore, L"C:\\c", 3, std::string("k\0y", 3));
    EXPECT_EQ(committed("SELECT path, status, lastError, finishTime, finishCount FROM files ORDER BY path;"),
              "C:\\a|1|0|500|1\nC:\\b|2|5|0|0\nC:\\c|0|0|0|0\n");
    EXPECT_EQ(committed("SELECT path, filepart, hex(keySignature) FROM fileparts;"), "C:\\c|3|6B0079\n");

    // Ending builds the failed files' paging table; running again drops it.
    restore->setState(Ulvo::COMPLETED_WITH_FAILURES);
    // Failed files are numbered from 1 in the paging table, while their rows keep finishCount 0.
    EXPECT_EQ(committed("SELECT finishCount, path FROM temp_files_42;"), "1|C:\\b\n");
    restore->setState(Ulvo::RUNNING);
    EXPECT_EQ(committed("SELECT count() FROM sqlite_master WHERE name LIKE 'temp_files_%';"), "0\n");
    // Requeueing failed files puts b back to queued with its error cleared and leaves a restored.
    restore->failedFilesRequeued(restore);
    EXPECT_EQ(committed("SELECT path, status, lastError, finishCount FROM files ORDER BY path;"),
              "C:\\a|1|0|1\nC:\\b|0|0|0\nC:\\c|0|0|0\n");

    // Removal leaves nothing of the restore behind.
    restore->setState(Ulvo::COMPLETED_WITH_FAILURES);
    // Removal is checked after the restore has ended again and its paging table exists, so that
    // table must go too.
    restore->cancelled(restore);
    EXPECT_EQ(committed(
                  "SELECT (SELECT count() FROM restores) + (SELECT count() FROM files) + (SELECT count() FROM "
                     "fileparts) + (SELECT count() FROM sqlite_master WHERE name LIKE 'temp_files_%');"),
              "0\n");
    // And nothing more is written for it.
    restore->queueOverflow(restore, overflow = {fileAt(L"C:\\late")});
    EXPECT_EQ(committed("SELECT count() FROM files;"), "0\n");
}

// The user picks a restore again after it completed: it starts over in one row, not beside the old one.
TEST_F(StatePersisterTest, RestoreChosenAgainAfterItEndedHasOneRow) {
    start();
    Ulvo::RestoreModel::ptr first = makeRestore(42);
    environment_->restoreSelected(first);
    environment_->addRestoreModel(first);
    Ulvo::RestoreModel::FileList files{fileAt(L"C:\\a")};
    first->queueOverflow(first, files);
    first->setState(Ulvo::COMPLETED);
    Ulvo::RestoreModel::ptr again = makeRestore(42);
    environment_->restoreSelected(again);
    // Selecting a new model with the same id replaces the row, back in state 0, and drops the
    // ended restore's files.
    EXPECT_EQ(committed("SELECT id, state FROM restores;"), "42|0\n");
    EXPECT_EQ(committed("SELECT count() FROM files;"), "0\n");
}

// Pages and searches of 100,000 restored files answer what the tool answers for the same questions; the
// search text is literal, whatever characters it holds.
// A restore added to the restores to run is reported "in_progress" next, which takes it off the service's
// ready restores: by then it must be in the file for good, not in a transaction a kill would lose.
TEST_F(StatePersisterTest, AddedRestoreIsKeptBeforeAnythingIsReported) {
    start();
    Ulvo::RestoreModel::ptr restore = makeRestore(31);
    environment_->setSelectedRestoreModel(restore);
    environment_->addRestoreModel(restore);
    // Read by the tool without any commit of the test's: what a start after a kill here would find.
    EXPECT_EQ(sqlite(db(), "SELECT id, selected FROM restores;"), "31|1\n");
}

TEST_F(StatePersisterTest, HistoryPagesMatchTheTool) {
    start();
    quit();
    persister_.reset();
    // In one transaction the tool stores restore 42 with 100000 restored files numbered 1 to
    // 100000. Every 997th path holds %, parentheses and brackets, every 501st is fileX1 followed
    // by its number, and the rest follow C:\Users\n<i mod 13>\File_<i>.txt.
    sqlite(db(),
           "BEGIN;"
           "INSERT INTO restores (id, adminId, state, selected, expansionComplete, totalFileCount) VALUES (42, 7, 2, "
           "1, 1, 100000);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
           "INSERT INTO files (restoreId, path, size, stime, status, finishCount, finishTime) SELECT 42, "
           "CASE WHEN i % 997 = 0 THEN 'C:\\odd\\50% (copy) [' || i || '].txt' WHEN i % 501 = 0 THEN "
           "'C:\\odd\\fileX1' || i ELSE 'C:\\Users\\n' || (i % 13) || '\\File_' || i || '.txt' END, i, 1, 1, "
           "i, 1000 + i FROM n;"
           "COMMIT;");
    environment_ = std::make_shared<Ulvo::EnvironmentModel>();
    start();
    ASSERT_EQ(environment_->getRestoreModels().size(), 1u);
    Ulvo::RestoreModel::ptr restore = environment_->getRestoreModels().front();

    // Windows at the start, in the middle and past the end (99650 to 100050 holds only 351 rows),
    // plus 0 to 0, which matches none. The page is keyed by finishCount, and the returned count
    // must equal its size.
    for (auto window : std::vector<std::pair<int, int>>{{1, 401}, {49650, 50050}, {99650, 100050}, {0, 0}}) {
        SCOPED_TRACE(window.first);
        auto page = std::make_shared<std::map<uint32_t, RestoreFile>>();
        Ulvo::SearchConstraints limits(window.first, window.second, std::wstring());
        uint32_t rows = restore->queryRestoredFiles(page, limits);
        std::string ours;
        for (const auto& entry : *page)
            ours += std::to_string(entry.first) + "|" + Quarnel::toUtf8(entry.second.path) + "\n";
        std::string tool = sqlite(db(), "SELECT finishCount, path FROM files WHERE restoreId = 42 AND status = 1 AND "
                                        "finishCount BETWEEN " + std::to_string(window.first) + " AND " +
                                        std::to_string(window.second) + " ORDER BY finishCount;");
        EXPECT_EQ(ours, tool);
        EXPECT_EQ(rows, page->size());
    }

    // The filters hold characters that LIKE, GLOB or a pattern would treat as special, plus a
    // quote; the tool's reference is a case-insensitive substring test with instr and lower.
    for (std::string filter : {"50% (copy) [", "e_1", "X1", ".*", "\\odd\\", "file_9", "[9", "%", "_", "'"}) {
        SCOPED_TRACE(filter);
        std::string quoted = filter;
        // Doubles each single quote for the SQL literal; the step of 2 moves past the inserted
        // pair, so "'" becomes "''" once and the loop ends.
        for (size_t at = 0; (at = quoted.find('\'', at)) != std::string::npos; at += 2) quoted.insert(at, "'");
        std::string match = " WHERE restoreId = 42 AND status = 1 AND instr(lower(path), lower('" + quoted + "')) > 0";
        Ulvo::SearchConstraints limits(1, 100000, Quarnel::toUtf16(filter));
        // The count covers the full window, 1 to 100000.
        EXPECT_EQ(std::to_string(restore->countRestoredFiles(limits)) + "\n",
                  sqlite(db(), "SELECT count() FROM files" + match + ";"));

        auto ids = std::make_shared<std::vector<uint32_t>>();
        restore->queryRestoredFileIds(ids, limits);
        std::string ours;
        for (uint32_t id : *ids) ours += std::to_string(id) + "\n";
        // Ids come in descending finishCount order.
        EXPECT_EQ(ours, sqlite(db(), "SELECT finishCount FROM files" + match + " ORDER BY finishCount DESC;"));

        auto page = std::make_shared<std::map<uint32_t, RestoreFile>>();
        // With a search text the call returns 0, while the page holds the 400 highest-numbered
        // matches; walking the map in reverse lists them in descending order.
        EXPECT_EQ(restore->queryRestoredFiles(page, limits), 0u);
        ours.clear();
        for (auto entry = page->rbegin(); entry != page->rend(); ++entry) ours += std::to_string(entry->first) + "\n";
        EXPECT_EQ(ours, sqlite(db(), "SELECT finishCount FROM files" + match + " ORDER BY finishCount DESC LIMIT 400;"));
    }
}

// The program starts itself with "/resume" while a restore runs, from an entry the desktop accepts.
TEST_F(StatePersisterTest, ResumeEntryIsValidAndFollowsTheActiveRestore) {
    for (bool running : {true, false}) {
        SCOPED_TRACE(running);
        unlink(db().c_str());
        environment_ = std::make_shared<Ulvo::EnvironmentModel>();
        // The program path holds a space, a dollar sign, double quotes and a percent sign, all of
        // which the entry's Exec line must escape.
        start(std::chrono::milliseconds(10000), L"/opt/ulvo oxbrae/$HOME \"50%\"/UlvoOxbrae");
        Ulvo::RestoreModel::ptr restore = makeRestore(42);
        environment_->restoreSelected(restore);
        environment_->addRestoreModel(restore);
        std::string entry = persister_->resumeEntryPath();
        // The entry sits in the autostart folder, named after the program title from the
        // resources.
        ASSERT_EQ(entry, dir_.file("autostart") + "/" + Quarnel::toUtf8(ResourcesHelper::loadTitle()) + ".desktop");
        std::string output;
        EXPECT_EQ(TestPeers::runCommand({"desktop-file-validate", entry}, &output), 0) << output;
        EXPECT_EQ(output, "");
        // The path is quoted, each backslash escape is doubled and % is written as %%, with
        // /resume after it.
        EXPECT_NE(TestPeers::readFile(entry).find(
                      "\nExec=\"/opt/ulvo oxbrae/\\\\$HOME \\\\\"50%%\\\\\"/UlvoOxbrae\" /resume\n"),
                  std::string::npos)
            << TestPeers::readFile(entry);
        if (!running) restore->pause();
        EXPECT_EQ(restore->getState(), running ? Ulvo::RUNNING : Ulvo::PAUSED);
        quit();
        // After quit the entry remains only for a restore that is still running; pausing removes
        // it.
        EXPECT_EQ(access(entry.c_str(), F_OK) == 0, running);
        persister_.reset();
        unlink(entry.c_str());
    }
}

// Slots on several threads while the commit thread ticks every millisecond: every write lands once.
TEST_F(StatePersisterTest, SlotsOnManyThreadsBesideTheCommitThread) {
    // Commits every millisecond while four threads each queue and restore 200 files of their own,
    // fire progress and run a count query; finishCount t*1000+i+1 keeps the numbers unique across
    // threads.
    start(std::chrono::milliseconds(1));
    Ulvo::RestoreModel::ptr restore = makeRestore(42);
    environment_->restoreSelected(restore);
    restore->pause();
    environment_->addRestoreModel(restore);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([restore, t] {
            for (int i = 0; i < 200; ++i) {
                std::wstring path = L"C:\\" + std::to_wstring(t) + L"\\" + std::to_wstring(i);
                Ulvo::RestoreModel::FileList files{fileAt(path)};
                restore->queueOverflow(restore, files);
                restore->fileRestoredSignal(restore, fileAt(path, t * 1000 + i + 1, 5));
                restore->progressChanged(restore);
                Ulvo::SearchConstraints limits(1, 100000, L"\\" + std::to_wstring(t) + L"\\");
                restore->countRestoredFiles(limits);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    quit();
    // 800 rows, all with status 1, so every file was queued and restored once and none was lost.
    EXPECT_EQ(sqlite(db(), "SELECT count(), sum(status) FROM files;"), "800|800\n");
}

// The user's sign-in and keys go to the protected store, for the restore the user has selected and once
// per key; the database holds the user's name only, and the next start gives the user all of it back.
TEST_F(StatePersisterTest, CredentialsAndKeysGoToTheProtectedStoreOnly) {
    typedef Corvath::KeyManager::UserKeyList Keys;
    start();
    auto user = std::make_shared<Ulvo::UserModel>();
    std::shared_ptr<Ulvo::PartnerModel> partner = user->createPartner(7, L"Partner");
    user->setSelectedPartner(partner);
    user->authenticate(L"Someone@Example.com", L"first-secret");
    user->addUserKey(1, "key-one-secret");
    Ulvo::RestoreModel::ptr first = partner->createRestoreModel(42, L"R", L"", L"M", 9, L"h", L"{}");
    partner->setSelectedRestoreModel(first);
    environment_->restoreSelected(first);
    first->pause();
    environment_->addRestoreModel(first);
    // The user goes on to a second restore: what the user does now belongs to that one alone.
    Ulvo::RestoreModel::ptr second = partner->createRestoreModel(43, L"S", L"", L"M", 9, L"h", L"{}");
    partner->setSelectedRestoreModel(second);
    environment_->restoreSelected(second);
    // Key 2 and the second password, given after restore 43 is selected, go to 43 only; 43 also
    // receives key 1, which the user already held.
    user->addUserKey(2, "key-two-secret");
    user->authenticate(L"someone@example.com", L"second-secret");

    EXPECT_EQ(Ulvo::RegistryStore::loadCredential(42)->text, "first-secret");
    EXPECT_EQ(Ulvo::RegistryStore::loadKeys(42), (Keys{{1, "key-one-secret"}}));
    EXPECT_EQ(Ulvo::RegistryStore::loadCredential(43)->text, "second-secret");
    EXPECT_EQ(Ulvo::RegistryStore::loadKeys(43), (Keys{{1, "key-one-secret"}, {2, "key-two-secret"}}));
    // Both rows hold only the user name, in the spelling of the later sign-in.
    EXPECT_EQ(committed("SELECT id, username FROM restores ORDER BY id;"),
              "42|someone@example.com\n43|someone@example.com\n");
    std::string hive = TestPeers::readFile(dir_.file("config") + "/UlvoOxbrae/HKEY_CURRENT_USER.db");
    // None of the secrets may appear in the database file or in the settings hive under the config
    // folder.
    for (const char* secret : {"first-secret", "second-secret", "key-one-secret", "key-two-secret"}) {
        EXPECT_EQ(TestPeers::readFile(db()).find(secret), std::string::npos) << secret;
        EXPECT_EQ(hive.find(secret), std::string::npos) << secret;
    }

    // Only 42 was added to the restores to run, so it alone comes back.
    restart();
    ASSERT_EQ(environment_->getRestoreModels().size(), 1u);
    Ulvo::RestoreModel::ptr loaded = environment_->getRestoreModels().front();
    std::shared_ptr<Ulvo::UserModel> again = loaded->getPartner().lock()->getUser().lock();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->username, L"someone@example.com");
    EXPECT_EQ(again->password, L"first-secret");
    // The reloaded user gets 42's password and key only, not those given for 43.
    EXPECT_EQ(again->getUserKeys(), (std::vector<Ulvo::UserKeyHash>{{1, "key-one-secret"}}));
    EXPECT_EQ(again->getSelectedPartner()->getSelectedRestoreModel(), loaded);
    // A key the user adds to the reloaded restore is kept for it.
    again->addUserKey(3, "key-three-secret");
    // A key added after reloading joins 42's stored keys.
    EXPECT_EQ(Ulvo::RegistryStore::loadKeys(42), (Keys{{1, "key-one-secret"}, {3, "key-three-secret"}}));
}

// Archive, decrypt-file and device restores come back as their kinds from the requests they were stored
// with (a device restore without its key); one whose request no longer reads stays in its row.
TEST_F(StatePersisterTest, LocalRestoresComeBackAsTheirKinds) {
    start();
    auto user = std::make_shared<Ulvo::UserModel>();
    std::shared_ptr<Ulvo::PartnerModel> partner = user->createPartner(0, L"");
    std::vector<std::wstring> packages{L"/media/drive/1.tar", L"/media/drive/2.tar"};
    // The device restore's request is written with its key, yet no stored row may contain the key
    // text.
    auto device = std::make_shared<Ulvo::MediaRestoreModel>(partner, 100003, packages, "key-text", L"Device", L"",
                                                            L"Drive",
                                                            Ulvo::writeDeviceRestoreRequest(packages, "key-text"));
    device->expansionCompleted = true;
    environment_->restoreSelected(device);
    device->pause();
    environment_->addRestoreModel(device);
    quit();
    persister_.reset();
    // Three more rows of kinds 1, 2 and 3, written by the tool; 100004's request gives AESTarFile
    // as a number, so it does not read.
    sqlite(db(),
           "INSERT INTO restores (id, restoreName, adminId, state, selected, expansionComplete, modelType, "
           "restoreJSON, destination) VALUES "
           "(100001, 'Archive', 0, 2, 1, 1, 1, '{\"ArchiveFile\":\"/data/backup.zip\"}', '/restored/a'), "
           "(100002, 'Decrypt', 0, 2, 1, 1, 2, '{\"DecryptFiles\":[\"/data/x.enc\",\"/data/folder\"]}', "
           "'/restored/b'), "
           "(100004, 'Unreadable', 0, 2, 1, 1, 3, '{\"AESTarFile\":7,\"EncryptionKey\":\"\"}', '/restored/d');");
    environment_ = std::make_shared<Ulvo::EnvironmentModel>();
    TestSupport::CapturedLog log("restore:persist");
    start();

    std::list<Ulvo::RestoreModel::ptr> models = environment_->getRestoreModels();
    ASSERT_EQ(models.size(), 3u);
    // The device restore, stored before the tool's rows, comes back first and without its key.
    auto media = std::dynamic_pointer_cast<Ulvo::MediaRestoreModel>(models.front());
    ASSERT_TRUE(media);
    EXPECT_EQ(media->getArchiveFiles(), packages);
    EXPECT_EQ(media->getEncryptionKey(), "");
    models.pop_front();
    auto archive = std::dynamic_pointer_cast<Ulvo::ArchiveRestoreModel>(models.front());
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->kind(), 1);
    EXPECT_EQ(archive->getArchivePath(), L"/data/backup.zip");
    EXPECT_EQ(archive->getDestination(), L"/restored/a");
    models.pop_front();
    auto decrypt = std::dynamic_pointer_cast<Ulvo::DecryptFileRestoreModel>(models.front());
    ASSERT_TRUE(decrypt);
    EXPECT_EQ(decrypt->getChosenPaths(), (std::vector<std::wstring>{L"/data/x.enc", L"/data/folder"}));
    for (const Ulvo::RestoreModel::ptr& restore : environment_->getRestoreModels()) {
        EXPECT_EQ(restore->getState(), Ulvo::PAUSED);
        EXPECT_TRUE(restore->readyToDownload);
    }
    // The unreadable restore is logged and not loaded, but its row stays.
    EXPECT_TRUE(log.contains("cannot resume restore 100004")) << log.text();
    quit();
    EXPECT_EQ(sqlite(db(), "SELECT id, modelType FROM restores ORDER BY id;"),
              "100001|1\n100002|2\n100003|3\n100004|3\n");
    EXPECT_EQ(sqlite(db(), "SELECT count() FROM restores WHERE restoreJSON LIKE '%key-text%';"), "0\n");
}

// A restore stopped in the middle comes back where it was: its counts and figures, its failed file, its
// part file, and a queue without the files already restored. It then runs to its end over a restart and
// the refills of its queue without any file handed out twice.
TEST_F(StatePersisterTest, RestoreInProgressIsResumedWhereItStopped) {
    // Ten more queued files than the persister loads at once, plus a and b restored and c failed,
    // so total is queued + 3.
    const int queued = StatePersister::kLoadLimit + 10;
    const int total = queued + 3;
    makeDatabase("BEGIN;"
                 "INSERT INTO restores (id, adminId, partnerName, username, state, selected, expansionComplete, "
                 "encryptionType, totalFileCount, totalFileSize, downloadedCount, downloadedSize, startTime, endTime, "
                 "rateOverTimeMin, rateOverTimeMax, rateOverTimeTotal, rateOverTimeCount, zephalNetworkLatency, "
                 "slaReported) VALUES (42, 7, 'P', 'u@example.com', 15, 1, 1, 0, " +
                 std::to_string(total) + ", " + std::to_string(total * 10) +
                 ", 3, 30, 1000, 2000, 5, 50, 500, 10, 33, 1);"
                 "INSERT INTO files (restoreId, path, size, stime, status, finishCount, finishTime) VALUES "
                 "(42, 'C:\\r\\a', 10, 1, 1, 1, 1500), (42, 'C:\\r\\b', 10, 1, 1, 2, 1600);"
                 "INSERT INTO files (restoreId, path, size, stime, status, lastError, failureCount) VALUES "
                 "(42, 'C:\\r\\c', 10, 1, 2, 5, 2);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(queued) +
                 ") INSERT INTO files (restoreId, path, size, stime, status) SELECT 42, 'C:\\q\\' || i, 10, 1, 0 "
                 "FROM n;"
                 "INSERT INTO fileparts VALUES (42, 'C:\\q\\7', 3, x'6B0079');"
                 "COMMIT;");
    start();
    ASSERT_EQ(environment_->getRestoreModels().size(), 1u);
    Ulvo::RestoreModel::ptr restore = environment_->getRestoreModels().front();
    // Stored while restarting elevated: running again.
    EXPECT_EQ(restore->getState(), Ulvo::RUNNING);
    // 3 counts the two restored files and the one failed file.
    EXPECT_EQ(restore->getProcessedCount(), 3);
    EXPECT_EQ(restore->getTotalFileCount(), total);
    EXPECT_EQ(restore->getStartTime(), 1000);
    EXPECT_EQ(restore->getEndTime(), 2000);
    EXPECT_EQ(restore->getRateStatistics(), (std::vector<uint64_t>{5, 50, 500, 10}));
    EXPECT_EQ(restore->networkLatency, 33);
    EXPECT_TRUE(restore->slaReported);
    EXPECT_TRUE(restore->readyToDownload);
    // The part record comes back with its signature bytes, the zero included.
    EXPECT_EQ(restore->getFilePart(L"C:\\q\\7"), std::make_pair(3, std::string("k\0y", 3)));
    auto lists = restore->getFileLists();
    // Only kLoadLimit of the queued rows are loaded, all from C:\q\; the failed c is in the second
    // list.
    EXPECT_EQ(lists.first->size(), size_t(StatePersister::kLoadLimit));
    for (const RestoreFile& file : *lists.first) ASSERT_EQ(file.path.compare(0, 5, L"C:\\q\\"), 0);
    ASSERT_EQ(lists.second->size(), 1u);
    EXPECT_EQ(lists.second->front().path, L"C:\\r\\c");

    std::set<std::wstring> handedOut;
    // nextFile returns an empty path once nothing is left; each path handed out must be new, and
    // is marked restored at time 3000.
    auto restoreNext = [&handedOut](const Ulvo::RestoreModel::ptr& model) {
        RestoreFile file = model->nextFile();
        if (file.path.empty()) return false;
        EXPECT_TRUE(handedOut.insert(file.path).second) << Quarnel::toUtf8(file.path);
        file.finishTime = 3000;
        model->fileRestored(file);
        return true;
    };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(restoreNext(restore));
    restart();
    ASSERT_EQ(environment_->getRestoreModels().size(), 1u);
    restore = environment_->getRestoreModels().front();
    // 3 stored plus the 5 just restored; the reloaded queue holds none of the files already handed
    // out.
    EXPECT_EQ(restore->getProcessedCount(), 8);
    lists = restore->getFileLists();
    EXPECT_EQ(lists.first->size(), size_t(StatePersister::kLoadLimit));
    for (const RestoreFile& file : *lists.first) ASSERT_EQ(handedOut.count(file.path), 0u);
    // Runs until nextFile comes back empty, which takes the queue past kLoadLimit.
    while (restoreNext(restore)) {
    }
    EXPECT_EQ(handedOut.size(), size_t(queued));
    EXPECT_EQ(restore->getState(), Ulvo::COMPLETED_WITH_FAILURES);
    std::string restored = std::to_string(total - 1);
    // Restored files are numbered 1 to total − 1 with no gaps or repeats: the 2 stored plus every
    // queued file, which is queued + 2. The failed c keeps 0.
    EXPECT_EQ(committed("SELECT status, count(), count(DISTINCT finishCount), min(finishCount), max(finishCount) "
                        "FROM files GROUP BY status ORDER BY status;"),
              "1|" + restored + "|" + restored + "|1|" + restored + "\n2|1|1|0|0\n");
    // The row is stored as state 7, the COMPLETED_WITH_FAILURES checked above, with
    // downloadedCount equal to total.
    EXPECT_EQ(committed("SELECT state, downloadedCount FROM restores;"), "7|" + std::to_string(total) + "\n");
}

// A crash can leave the stored count behind the file rows or ahead of them. Either way the resumed restore
// counts what its rows say, and ends when its last queued file is done: not before, and not never.
TEST_F(StatePersisterTest, ResumedProgressIsCountedFromTheFileRows) {
    // Stored downloadedCount 0, 2 and 9 against rows holding one restored and one failed file:
    // behind, equal and ahead.
    for (int stored : {0, 2, 9}) {
        SCOPED_TRACE(stored);
        std::remove(db().c_str());
        makeDatabase("BEGIN;"
                     "INSERT INTO restores (id, adminId, partnerName, username, state, selected, expansionComplete, "
                     "encryptionType, totalFileCount, totalFileSize, downloadedCount, downloadedSize) VALUES (42, 7, "
                     "'P', 'u@example.com', 1, 1, 1, 0, 5, 50, " +
                     std::to_string(stored) + ", " + std::to_string(stored * 10) +
                     ");"
                     "INSERT INTO files (restoreId, path, size, stime, status) VALUES (42, 'C:\\r\\a', 10, 1, 1), "
                     "(42, 'C:\\r\\b', 10, 1, 2), (42, 'C:\\q\\c', 10, 1, 0), (42, 'C:\\q\\d', 10, 1, 0), "
                     "(42, 'C:\\q\\e', 10, 1, 0);"
                     "COMMIT;");
        start();
        ASSERT_EQ(environment_->getRestoreModels().size(), 1u);
        Ulvo::RestoreModel::ptr restore = environment_->getRestoreModels().front();
        // Two files of 10 bytes each are counted from the rows whatever was stored, giving 2 and
        // 20.
        EXPECT_EQ(restore->getProcessedCount(), 2);
        EXPECT_EQ(restore->getDownloadedBytes(), 20u);
        for (int i = 0; i < 3; ++i) {
            // The restore must not end while any of the three queued files is left, and must end
            // after the last one.
            EXPECT_FALSE(restore->isEnded()) << "ended with " << 3 - i << " files to come";
            RestoreFile file = restore->nextFile();
            ASSERT_FALSE(file.path.empty());
            restore->fileRestored(file);
        }
        EXPECT_TRUE(restore->isEnded());
        EXPECT_EQ(restore->getProcessedCount(), 5);
        quit();
        persister_.reset();
        environment_ = std::make_shared<Ulvo::EnvironmentModel>();
    }
}

// Another reader of the file (here one holding a read transaction for a moment, as a tool or a backup
// does) delays the persister's writes; it never makes them fail: not the schema made at the first start,
// and not a commit.
TEST_F(StatePersisterTest, WritesWaitForAnotherReaderOfTheFile) {
    class Reader {
    public:
        // Opens its own connection and holds a read transaction that a thread of its own commits
        // after 300 ms; the destructor joins that thread before closing.
        explicit Reader(const std::string& path) {
            EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(m_db, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr),
                      SQLITE_OK);
            m_release = std::thread([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                sqlite3_exec(m_db, "COMMIT;", nullptr, nullptr, nullptr);
            });
        }
        ~Reader() {
            m_release.join();
            sqlite3_close(m_db);
        }

    private:
        sqlite3* m_db = nullptr;
        std::thread m_release;
    };

    {
        // The file exists, empty, as a reader leaves it that opened it first.
        Reader reader(db());
        // start() runs while the reader's transaction is open, so creating the schema has to wait
        // for it rather than fail.
        start();
    }
    const std::string oracle = dir_.file("oracle.db");
    sqlite(oracle, kSchema9 + kOrdinalIndex + ";");
    EXPECT_EQ(sqlite(db(), ".schema"), sqlite(oracle, ".schema"));
    Ulvo::RestoreModel::ptr restore = makeRestore(5);
    environment_->setSelectedRestoreModel(restore);
    {
        Reader reader(db());
        // The commit is attempted during the second reader's transaction; the restore row appears
        // afterwards.
        persister_->commitTick();
    }
    EXPECT_EQ(sqlite(db(), "SELECT id FROM restores;"), "5\n");
}

Ulvo::VssComponentResult componentResult(const std::wstring& writer, int64_t setId, int32_t result, int32_t flags) {
    Ulvo::VssComponentResult component;
    component.writerName = writer;
    component.componentName = writer + L" component";
    component.backupSetId = setId;
    // A set id of 0 gives an empty set name; every result carries writer status −5.
    component.backupSetName = setId ? L"[VSS] System" : L"";
    component.writerStatus = -5;
    component.componentResult = result;
    component.restoreFlags = flags;
    return component;
}

// The system-state part of a restore: its task, sets and pseudo file are stored when the pseudo file is
// set, come back after a restart (the pseudo file as the model's own, not as a queued file), and its
// results are stored when it finishes and come back too.
TEST_F(StatePersisterTest, SystemStateRowsFollowThePseudoFile) {
    start();
    Ulvo::RestoreModel::ptr restore = makeRestore(42);
    environment_->restoreSelected(restore);
    restore->pause();
    environment_->addRestoreModel(restore);
    // Totals and expansion are set while paused, so the restore stays PAUSED.
    restore->setTotals(2, 20);
    restore->setExpansionComplete();
    ASSERT_EQ(restore->getState(), Ulvo::PAUSED);
    restore->vssIncluded = true;
    restore->vssNeeded = true;
    restore->setVssStagingDirectory(L"/staging/42");
    // The second set id needs more than 32 bits, and the second path of set 5 holds a UTF-8
    // character; both must survive storage.
    std::vector<Ulvo::VssSet> sets{{5, L"[VSS] System", {"C:\\Windows\\a.dll", "C:\\Windows\\\xC3\xA9.sys"}},
                                   {8589934593, L"[VSS] Other", {"D:\\x"}}};
    restore->setVssSets(sets);
    RestoreFile pseudo = fileAt(L"[VSS]|machine\\VSS_SET", 3);
    restore->setVssPseudoFile(pseudo);
    // Setting the pseudo file stores the system-state row with its request time and staging
    // folder, with start_time still empty.
    EXPECT_EQ(committed("SELECT vss_restore_id, request_time > 0, staging_directory, start_time FROM vss_restores;"),
              "42|1|/staging/42|\n");
    // One row per file to download, in the order given.
    EXPECT_EQ(committed("SELECT set_id, set_name, files_to_download FROM vss_sets ORDER BY rowid;"),
              "5|[VSS] System|C:\\Windows\\a.dll\n5|[VSS] System|C:\\Windows\\\xC3\xA9.sys\n"
              "8589934593|[VSS] Other|D:\\x\n");
    EXPECT_EQ(committed("SELECT vssrestoreIncluded, vssrestoreNeeded, vssrestoreCompleted FROM restores;"), "1|1|0\n");

    restart();
    ASSERT_EQ(environment_->getRestoreModels().size(), 1u);
    restore = environment_->getRestoreModels().front();
    // After the restart the pseudo file is not queued but held as the model's pseudo file,
    // together with the staging folder and both sets.
    EXPECT_TRUE(restore->getFileLists().first->empty());
    ASSERT_EQ(restore->getVssPseudoFiles()->size(), 1u);
    EXPECT_EQ(restore->getVssPseudoFiles()->front().path, pseudo.path);
    EXPECT_EQ(restore->getVssStagingDirectory(), L"/staging/42");
    ASSERT_EQ(restore->getVssSets().size(), 2u);
    EXPECT_EQ(restore->getVssSets()[0].files, sets[0].files);
    EXPECT_EQ(restore->getVssSets()[1].setId, 8589934593);

    std::vector<Ulvo::VssComponentResult> results{componentResult(L"System Writer", 5, 2, 0),
                                                  componentResult(L"Registry Writer", 0, 3, 0x04)};
    restore->setVssComponentResults(results);
    restore->vssCompleted = true;
    // 0xFF000009 as an int32 is negative and is stored as -16777207.
    restore->vssResult = int32_t(0xFF000009);
    pseudo.stime = 100;
    pseudo.finishTime = 200;
    restore->vssPseudoFileFinished(restore, pseudo);
    EXPECT_EQ(committed("SELECT start_time, end_time, result FROM vss_restores;"), "100|200|-16777207\n");
    // The pseudo file's row is marked restored, with its finish time and the finishCount 3 it was
    // made with.
    EXPECT_EQ(committed("SELECT status, finishTime, finishCount FROM files;"), "1|200|3\n");
    EXPECT_EQ(committed("SELECT vssrestoreCompleted FROM restores;"), "1\n");
    EXPECT_EQ(committed("SELECT writer_name, component_name, backupset_id, backupset_name, writer_status, "
                        "component_result, restore_flags FROM vss_results ORDER BY rowid;"),
              "System Writer|System Writer component|5|[VSS] System|-5|2|0\n"
              "Registry Writer|Registry Writer component|0||-5|3|4\n");

    restart();
    restore = environment_->getRestoreModels().front();
    EXPECT_EQ(restore->getVssComponentResults(), results);
    // After the restart the overall result comes back as 0, while the component results and the
    // finish time return.
    EXPECT_EQ(restore->vssResult, 0);
    ASSERT_EQ(restore->getVssPseudoFiles()->size(), 1u);
    EXPECT_EQ(restore->getVssPseudoFiles()->front().finishTime, 200);
    // Each finish replaces the results of the one before.
    restore->setVssComponentResults({results[1]});
    restore->vssPseudoFileFinished(restore, pseudo);
    EXPECT_EQ(committed("SELECT writer_name FROM vss_results;"), "Registry Writer\n");
}

// The staged set folders listed by the backup client's configuration in the staging folder, read with the
// tool's database; a folder without it, or a file without its tables, adds nothing and is left as it was.
TEST_F(StatePersisterTest, SystemStateSetFoldersOfTheStagingFolder) {
    start();
    Ulvo::RestoreModel::ptr restore = makeRestore(42);
    std::string staging = dir_.file("staging");
    ASSERT_EQ(mkdir(staging.c_str(), 0700), 0);
    restore->setVssStagingDirectory(Quarnel::toUtf16(staging));
    std::string conf = staging + "/conf.dat.decomp";
    auto read = [&] {
        // The vector starts with a kept entry, to show that loading appends and never clears.
        std::vector<Ulvo::VssSetFolder> sets{{-1, L"kept", L"kept"}};
        persister_->loadVssSets(restore, sets);
        std::set<std::string> rows;
        for (const Ulvo::VssSetFolder& set : sets)
            rows.insert(std::to_string(set.setId) + "|" + Quarnel::toUtf8(set.folder) + "|" +
                        Quarnel::toUtf8(set.setName));
        return rows;
    };

    // Two cases: no file at all, then a file holding only an unrelated table.
    for (const char* layout : {"", "CREATE TABLE other (x);"}) {
        SCOPED_TRACE(layout);
        unlink(conf.c_str());
        if (*layout) sqlite(conf, layout);
        std::string before = *layout ? TestPeers::readFile(conf) : std::string();
        TestSupport::CapturedLog log("restore:persist");
        EXPECT_EQ(read(), (std::set<std::string>{"-1|kept|kept"}));
        // Each case logs an SQL error; the missing file is not created and the existing one keeps
        // its bytes.
        EXPECT_TRUE(log.contains("SQL Error:")) << log.text();
        if (*layout)
            EXPECT_EQ(TestPeers::readFile(conf), before);
        else
            EXPECT_NE(access(conf.c_str(), F_OK), 0);
    }

    unlink(conf.c_str());
    // Five folders over sets 1, 2 and 3 and a 64-bit id; set 1 has names in two languages.
    sqlite(conf,
           "CREATE TABLE fsitems (set_id INTEGER, folder TEXT);"
           "CREATE TABLE set_names (set_id INTEGER, name TEXT, language TEXT);"
           "INSERT INTO set_names VALUES (1, '[VSS] System State', 'en'), (1, '[VSS] Systemstatus', 'de'), "
           "(2, 'Documents', 'en'), (8589934593, '[VSS] Active Directory', 'en');"
           "INSERT INTO fsitems VALUES (1, 'VSS\\{4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f}\\System Files'), "
           "(1, 'C:\\Windows'), (2, 'VSS\\{a}\\Documents'), (8589934593, 'VSS\\{b}\\*'), (3, 'VSS\\{c}\\*');");
    // Only two rows are added: set 1 with its VSS folder and English name, and the 64-bit set. Set
    // 1's C:\Windows, set 2 named Documents and set 3 with no name add nothing.
    EXPECT_EQ(read(), (std::set<std::string>{
                          "-1|kept|kept",
                          "1|VSS\\{4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f}\\System Files|[VSS] System State",
                          "8589934593|VSS\\{b}\\*|[VSS] Active Directory"}));
}

// The writer of the crash test, run as a child of it: stores batches of 500 queued files and prints the
// number of each batch once written.
TEST(StatePersisterCrashChild, WritesUntilKilled) {
    const char* path = std::getenv("ULVO_PERSIST_CRASH_DB");
    // Skipped unless the parent test has put the database path in the environment.
    if (!path) GTEST_SKIP() << "run by StatePersisterTest.KilledWriterLosesAtMostTheLastInterval";
    auto environment = std::make_shared<Ulvo::EnvironmentModel>();
    StatePersister::Options options;
    options.databasePath = path;
    options.autostartFolder = std::string(path) + ".autostart";
    // Commits every 100 ms, the interval against which the parent's loss bound is measured.
    options.commitInterval = std::chrono::milliseconds(100);
    StatePersister persister(environment, L"/opt/ulvo/UlvoOxbrae", options);
    auto user = std::make_shared<Ulvo::UserModel>();
    auto partner = std::make_shared<Ulvo::PartnerModel>(user, 7, L"Partner");
    auto restore = partner->createRestoreModel(42, L"R", L"", L"M", 9, L"h", L"{}");
    environment->restoreSelected(restore);
    restore->pause();
    environment->addRestoreModel(restore);
    for (int batch = 1;; ++batch) {
        Ulvo::RestoreModel::FileList files;
        for (int i = 0; i < 500; ++i) files.push_back(fileAt(L"C:\\" + std::to_wstring(batch) + L"\\" + std::to_wstring(i)));
        restore->queueOverflow(restore, files);
        // The batch number is printed and flushed only after queueOverflow returns, so the parent
        // counts only batches already handed to the persister.
        std::printf("%d\n", batch);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A writer killed in the middle of its writes leaves an intact database that holds every batch written
// more than one commit interval (plus slack for a loaded machine) before the kill, and no half batch.
TEST_F(StatePersisterTest, KilledWriterLosesAtMostTheLastInterval) {
    // The variable is set only while the child is spawned, so the child inherits it and this
    // process does not keep it.
    env_.set("ULVO_PERSIST_CRASH_DB", db());
    std::string log = dir_.file("child.log");
    int safe = 0;
    {
        TestPeers::PeerProcess child({"/proc/self/exe", "--gtest_filter=StatePersisterCrashChild.*"}, log);
        env_.unset("ULVO_PERSIST_CRASH_DB");
        // Returns the last line of the child's log that starts with a digit; gtest's own lines are
        // skipped.
        auto written = [&] {
            int last = 0;
            std::ifstream in(log);
            std::string line;
            while (std::getline(in, line))
                if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) last = std::atoi(line.c_str());
            return last;
        };
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waits up to a minute for 20 batches, then another 1.5 s, fifteen commit intervals of 100
        // ms, before the kill, so every batch counted in safe has had time to be committed.
        while (written() < 20 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_GE(written(), 20) << TestPeers::readFile(log);
        safe = written();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        child.stop(SIGKILL);
    }
    EXPECT_EQ(sqlite(db(), "PRAGMA integrity_check;"), "ok\n");
    int rows = std::atoi(sqlite(db(), "SELECT count() FROM files;").c_str());
    // A whole number of 500-file batches means no batch was half committed.
    EXPECT_EQ(rows % 500, 0);
    EXPECT_GE(rows, safe * 500);
    // The file left by the killed writer still opens and loads its restore.
    start();
    ASSERT_TRUE(persister_->hasDatabase());
    EXPECT_EQ(environment_->getRestoreModels().size(), 1u);
}

// The program of the end-of-restore kill test, run as a child of it: stores a restore with its credential
// and key, commits, ends the restore (committing once more when asked), says so and waits to be killed.
TEST(StatePersisterCrashChild, EndsRestoreUntilKilled) {
    const char* path = std::getenv("ULVO_PERSIST_END_DB");
    if (!path) GTEST_SKIP() << "run by StatePersisterTest.KillAtTheEndKeepsKeysWithAnUnfinishedRestore";
    // It names the settings key the secrets go under.
    ResourcesHelper::createInstance(L"ja");
    auto environment = std::make_shared<Ulvo::EnvironmentModel>();
    StatePersister::Options options;
    options.databasePath = path;
    options.autostartFolder = std::string(path) + ".autostart";
    // A one-hour interval leaves the explicit commitTick calls as the only commits.
    options.commitInterval = std::chrono::hours(1);
    StatePersister persister(environment, L"/opt/ulvo/UlvoOxbrae", options);
    auto user = std::make_shared<Ulvo::UserModel>();
    std::shared_ptr<Ulvo::PartnerModel> partner = user->createPartner(7, L"Partner");
    user->setSelectedPartner(partner);
    user->authenticate(L"someone@example.com", L"the-secret");
    user->addUserKey(1, "the-key");
    Ulvo::RestoreModel::ptr restore = partner->createRestoreModel(42, L"R", L"", L"M", 9, L"h", L"{}");
    partner->setSelectedRestoreModel(restore);
    environment->restoreSelected(restore);
    restore->pause();
    environment->addRestoreModel(restore);
    // The restore, its credential and its key are committed before the state changes.
    persister.commitTick();
    // The end state comes from the parent, followed by an optional commit of it.
    restore->setState(std::atoi(std::getenv("ULVO_PERSIST_END_STATE")));
    if (std::getenv("ULVO_PERSIST_END_COMMIT")) persister.commitTick();
    std::printf("ended\n");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A kill at any moment after a restore ends leaves either the unfinished restore with its credential and
// keys, or the ended restore without them: never a restore to resume whose secrets are gone.
TEST_F(StatePersisterTest, KillAtTheEndKeepsKeysWithAnUnfinishedRestore) {
    struct Case {
        int32_t state;
        bool committed;
    };
    // Two end states, each killed once before and once after the end is committed.
    for (const Case& c : {Case{Ulvo::COMPLETED, false}, Case{Ulvo::PRIVATE_KEY_FAILED, false},
                          Case{Ulvo::COMPLETED, true}, Case{Ulvo::PRIVATE_KEY_FAILED, true}}) {
        SCOPED_TRACE(std::to_string(c.state) + (c.committed ? " committed" : " not committed"));
        persister_.reset();
        std::remove(db().c_str());
        // Clears 42's stored secrets left by the previous case.
        Ulvo::RegistryStore::deleteRestoreKey(42);
        environment_ = std::make_shared<Ulvo::EnvironmentModel>();
        env_.set("ULVO_PERSIST_END_DB", db());
        env_.set("ULVO_PERSIST_END_STATE", std::to_string(c.state));
        if (c.committed) env_.set("ULVO_PERSIST_END_COMMIT", "1");
        std::string log = dir_.file("child.log");
        std::remove(log.c_str());
        {
            TestPeers::PeerProcess child({"/proc/self/exe", "--gtest_filter=StatePersisterCrashChild.EndsRestore*"},
                                         log);
            env_.unset("ULVO_PERSIST_END_DB");
            env_.unset("ULVO_PERSIST_END_STATE");
            env_.unset("ULVO_PERSIST_END_COMMIT");
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Also stops waiting if the child exits early, so a failed child ends the case at once
            // through the ASSERT.
            while (TestPeers::readFile(log).find("ended\n") == std::string::npos && child.running() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_NE(TestPeers::readFile(log).find("ended\n"), std::string::npos) << TestPeers::readFile(log);
            child.stop(SIGKILL);
        }
        start();
        ASSERT_EQ(environment_->getRestoreModels().size(), 1u);
        Ulvo::RestoreModel::ptr loaded = environment_->getRestoreModels().front();
        // A committed end loads the ended state with the secrets gone; an uncommitted one loads
        // the restore unfinished, with its credential and key.
        if (c.committed) {
            EXPECT_EQ(loaded->getState(), c.state);
            EXPECT_FALSE(Ulvo::RegistryStore::loadCredential(42));
            EXPECT_TRUE(Ulvo::RegistryStore::loadKeys(42).empty());
        } else {
            EXPECT_FALSE(loaded->isEnded());
            ASSERT_TRUE(Ulvo::RegistryStore::loadCredential(42));
            EXPECT_EQ(Ulvo::RegistryStore::loadCredential(42)->text, "the-secret");
            EXPECT_EQ(Ulvo::RegistryStore::loadKeys(42),
                      (Corvath::KeyManager::UserKeyList{{1, "the-key"}}));
        }
        quit();
    }
}

}  // namespace
