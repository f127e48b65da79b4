/*
 * Stores one hive in a SQLite database. Keys form a tree of rows linked by parent, starting at the
 * row with id 1 that the schema creates. Values hang off keys in insertion order, one counter row
 * supplies change stamps, and a mounts table records loaded hives. Each public method takes the
 * hive's mutex and opens a Transaction (writing ones lock the database at their start). It then
 * checks that the key row still exists, runs its statements through Statement and commits on
 * success; any early return rolls back. Names are stored as given and also lower-cased, and only
 * the lower-cased form is matched. open must succeed first: it makes the folders and file and
 * prepares the schema.
 */
#include "platform/registry_hive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwctype>

#include "platform/error.h"
#include "platform/registry.h"
#include "platform/unicode.h"

namespace Platform {
namespace {

// Another process holding the write lock is waited for this long before a call fails.
constexpr int kBusyTimeoutMs = 10000;

// The mask reduces an extended result code to its primary code, so every IOERR variant lands in
// the default case. SQLITE_DONE and SQLITE_ROW count as success, so a finished step maps to
// ERROR_SUCCESS. SQLITE_CONSTRAINT also falls to the default, which addMount relies on.
DWORD errorFromSqlite(int code) {
    switch (code & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
        return ERROR_FILE_NOT_FOUND;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return ERROR_BADDB;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

}  // namespace

// XDG_CONFIG_HOME is used only when it is an absolute path. With HOME unset as well, the result is
// rooted at "/.config".
std::string userSettingsFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/')
        return std::string(config) + "/UlvoOxbrae";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config/UlvoOxbrae";
}

// Each prefix up to a slash is made in turn with mode 0700, starting after index 0. For
// "/home/a/b" that is "/home", "/home/a", then "/home/a/b". A level that already exists is
// accepted as it is and its mode is not changed. The loop ends once the whole path, reached when
// find gives npos, has been handled. An empty path makes nothing and succeeds.
DWORD makePrivateFolders(const std::string& folder) {
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        std::string level = folder.substr(0, at);
        if (!level.empty() && ::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
            return win32ErrorFromErrno(errno);
        if (at == std::string::npos)
            return ERROR_SUCCESS;
    }
}

// Two passes: the first call measures the UTF-8 size and the second fills a string of exactly that
// size.
std::string registryNameUtf8(const std::wstring& name) {
    if (name.empty())
        return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, name.data(), int(name.size()), nullptr, 0, nullptr, nullptr);
    std::string text(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name.data(), int(name.size()), text.data(), size, nullptr, nullptr);
    return text;
}

// Folding is per wchar_t with towlower, so it follows the current C locale. The folded form is the
// UNIQUE column in keys, key_values and mounts, so names that differ only in case are one entry.
std::string registryFoldedName(const std::wstring& name) {
    std::wstring folded(name);
    for (wchar_t& c : folded)
        c = wchar_t(std::towlower(wint_t(c)));
    return registryNameUtf8(folded);
}

// A wchar_t above 0xFFFF counts as a surrogate pair, so L"a\U0001F600" gives 3 units.
DWORD utf16Length(const std::wstring& text) {
    DWORD units = 0;
    for (wchar_t c : text)
        units += uint32_t(c) > 0xFFFF ? 2 : 1;
    return units;
}

namespace {

// A SQL NULL or empty column gives an empty string.
std::wstring wideFromUtf8(const unsigned char* text, int bytes) {
    if (!text || bytes <= 0)
        return std::wstring();
    const char* chars = reinterpret_cast<const char*>(text);
    int size = MultiByteToWideChar(CP_UTF8, 0, chars, bytes, nullptr, 0);
    std::wstring wide(size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, chars, bytes, wide.data(), size);
    return wide;
}

}  // namespace

// Wraps one prepared statement. status_ holds the first failure: after it, binds and steps do
// nothing and error() reports that failure. Parameters are bound by position in call order, so
// bind calls must follow the order of the ? marks. A statement runs once: after SQLITE_DONE, step
// returns false without stepping again.
class RegistryHive::Statement {
public:
    // When prepare fails, stmt_ stays null; finalizing a null statement is a no-op in SQLite.
    Statement(sqlite3* db, const char* sql) { status_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int64_t value) {
        if (status_ == SQLITE_OK)
            status_ = sqlite3_bind_int64(stmt_, ++bound_, value);
        return *this;
    }
    Statement& bind(const std::string& value) {
        if (status_ == SQLITE_OK)
            status_ = sqlite3_bind_text(stmt_, ++bound_, value.data(), int(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bindBlob(const std::string& value) {
        if (status_ == SQLITE_OK)
            status_ = sqlite3_bind_blob(stmt_, ++bound_, value.data(), int(value.size()), SQLITE_TRANSIENT);
        return *this;
    }

    // True with a row; false at the end or on failure (then error() says which).
    bool step() {
        // SQLITE_ROW is allowed so that a loop can keep stepping through rows.
        if (status_ != SQLITE_OK && status_ != SQLITE_ROW)
            return false;
        status_ = sqlite3_step(stmt_);
        return status_ == SQLITE_ROW;
    }
    // Runs a statement that gives no rows.
    DWORD run() {
        step();
        return error();
    }
    DWORD error() const { return errorFromSqlite(status_); }

    // Column readers are only meaningful while step has just returned true.
    int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
    std::wstring wide(int column) {
        const unsigned char* text = sqlite3_column_text(stmt_, column);
        return wideFromUtf8(text, sqlite3_column_bytes(stmt_, column));
    }
    std::string text(int column) {
        const unsigned char* text = sqlite3_column_text(stmt_, column);
        // A NULL column gives an empty string rather than reading a null pointer.
        return text ? std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(stmt_, column)))
                    : std::string();
    }
    std::string blob(int column) {
        const void* data = sqlite3_column_blob(stmt_, column);
        return data ? std::string(static_cast<const char*>(data), size_t(sqlite3_column_bytes(stmt_, column)))
                    : std::string();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int status_;
    // Number of parameters bound so far, which is also the index of the last one.
    int bound_ = 0;
};

// A transaction rolled back unless committed. A writing one takes the write lock at its start.
class RegistryHive::Transaction {
public:
    // A plain BEGIN takes no lock until the first statement. BEGIN IMMEDIATE takes the write lock
    // at once, waiting up to the busy timeout for another process. open_ records whether the
    // destructor owes a rollback.
    Transaction(sqlite3* db, bool write) : db_(db) {
        error_ = errorFromSqlite(sqlite3_exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr));
        open_ = error_ == ERROR_SUCCESS;
    }
    ~Transaction() {
        if (open_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    DWORD error() const { return error_; }
    // Commits when result is success; returns the result, or the commit's failure.
    DWORD commit(DWORD result) {
        if (result != ERROR_SUCCESS)
            return result;
        DWORD error = errorFromSqlite(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr));
        // When COMMIT fails, open_ stays true so the destructor rolls the transaction back.
        if (error == ERROR_SUCCESS)
            open_ = false;
        return error;
    }

private:
    sqlite3* db_;
    DWORD error_;
    bool open_;
};

// With create, folders and file are made first. The file is opened with O_NOFOLLOW, so a symbolic
// link at the path fails. If opening for writing gives EACCES, the file is opened read-only and
// SQLite then opens the database read-only, so later writes map to ERROR_ACCESS_DENIED. Without
// create, as for a file to load, the path must already be a regular file. SQLITE_OPEN_CREATE is
// never passed, so SQLite opens the file that exists here and never makes one.
std::shared_ptr<RegistryHive> RegistryHive::open(const std::string& path, bool create, DWORD& error) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (create) {
        size_t slash = path.rfind('/');
        // slash > 0 skips making folders for a file directly under "/".
        if (slash != std::string::npos && slash > 0 && (error = makePrivateFolders(path.substr(0, slash))) != ERROR_SUCCESS)
            return nullptr;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EACCES)
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            error = win32ErrorFromErrno(errno);
            return nullptr;
        }
        struct stat st;
        // Only a file owned by this user is narrowed, keeping its owner bits and dropping any
        // group or other bits.
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
            ::fchmod(fd, st.st_mode & 0700);
        // The access mode shows which of the two opens succeeded.
        if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY)
            flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
        ::close(fd);
    } else {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            error = win32ErrorFromErrno(errno);
            return nullptr;
        }
        if (!S_ISREG(st.st_mode)) {
            error = ERROR_BADDB;
            return nullptr;
        }
    }
    sqlite3* db = nullptr;
    // sqlite3_open_v2 can return a handle even when it fails, so it is closed on that path.
    int status = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (status != SQLITE_OK) {
        sqlite3_close(db);
        error = errorFromSqlite(status);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    std::shared_ptr<RegistryHive> hive(new RegistryHive(db, path));
    error = hive->prepareSchema();
    return error == ERROR_SUCCESS ? hive : nullptr;
}

RegistryHive::~RegistryHive() { sqlite3_close(db_); }

// The probe outside any transaction is the quick path for a hive that already has its schema.
// Every statement that follows is idempotent (IF NOT EXISTS, WHERE NOT EXISTS, OR IGNORE). So a
// process that created the schema between the probe and the write lock does no harm. The changes
// table gets its single row only when it is empty.
DWORD RegistryHive::prepareSchema() {
    {
        Statement probe(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'keys'");
        if (!probe.step())
            return probe.error();
        if (probe.integer(0) != 0)
            return ERROR_SUCCESS;
    }
    Transaction transaction(db_, true);
    if (transaction.error() != ERROR_SUCCESS)
        return transaction.error();
    // Change stamps hold the value of the hive-wide counter at the key's last change, so that the largest
    // stamp of a subtree grows with any change inside it, deletions included.
    int status = sqlite3_exec(db_,
        "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY,"
        " parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
        " name TEXT NOT NULL, folded TEXT NOT NULL,"
        " names_changed INTEGER NOT NULL DEFAULT 0, values_changed INTEGER NOT NULL DEFAULT 0,"
        " UNIQUE(parent, folded));"
        "CREATE TABLE IF NOT EXISTS key_values(id INTEGER PRIMARY KEY,"
        " key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
        " name TEXT NOT NULL, folded TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
        " UNIQUE(key, folded));"
        "CREATE TABLE IF NOT EXISTS changes(counter INTEGER NOT NULL);"
        "INSERT INTO changes SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM changes);"
        "CREATE TABLE IF NOT EXISTS mounts(root INTEGER NOT NULL, name TEXT NOT NULL, folded TEXT NOT NULL,"
        " file TEXT NOT NULL, PRIMARY KEY(root, folded));"
        "INSERT OR IGNORE INTO keys(id, parent, name, folded) VALUES(1, NULL, '', '');",
        nullptr, nullptr, nullptr);
    return transaction.commit(errorFromSqlite(status));
}

// Raises the one hive-wide counter and stores its new value in the given column of the key. With
// the counter at 41, setValue on key 7 leaves the counter at 42 and values_changed of key 7 at 42.
// It must run inside the caller's write transaction. Callers pass only literal column names,
// because the name is pasted into the SQL.
DWORD RegistryHive::touch(int64_t key, const char* column) {
    DWORD error = Statement(db_, "UPDATE changes SET counter = counter + 1").run();
    if (error != ERROR_SUCCESS)
        return error;
    std::string sql = std::string("UPDATE keys SET ") + column + " = (SELECT counter FROM changes) WHERE id = ?";
    return Statement(db_, sql.c_str()).bind(key).run();
}

// A missing row means the key was deleted through another handle or process, so the result is
// ERROR_KEY_DELETED.
DWORD RegistryHive::checkKey(int64_t key, DWORD& error) {
    Statement find(db_, "SELECT 1 FROM keys WHERE id = ?");
    if (find.bind(key).step())
        error = ERROR_SUCCESS;
    else
        error = find.error() != ERROR_SUCCESS ? find.error() : ERROR_KEY_DELETED;
    return error;
}

// The check runs inside the caller's transaction, so the key cannot vanish before the statements
// that follow.
DWORD RegistryHive::keyIn(const Transaction& transaction, int64_t key) {
    DWORD error = transaction.error();
    if (error == ERROR_SUCCESS)
        checkKey(key, error);
    return error;
}

DWORD RegistryHive::exists(int64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement find(db_, "SELECT 1 FROM keys WHERE id = ?");
    if (find.bind(key).step())
        return ERROR_SUCCESS;
    return find.error() != ERROR_SUCCESS ? find.error() : ERROR_KEY_DELETED;
}

// Resolves the names one level at a time from the key from. Without create it runs a read
// transaction and stops at the first missing level with ERROR_FILE_NOT_FOUND. With create it
// inserts each missing level and stamps names_changed on its parent. created describes only the
// last level: it is true when that level was inserted. With no names the result is from itself and
// created is false.
DWORD RegistryHive::walk(int64_t from, const std::vector<std::wstring>& names, bool create, int64_t& key,
                         bool& created) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(db_, create);
    if (transaction.error() != ERROR_SUCCESS)
        return transaction.error();
    {
        Statement start(db_, "SELECT 1 FROM keys WHERE id = ?");
        if (!start.bind(from).step())
            return start.error() != ERROR_SUCCESS ? start.error() : ERROR_KEY_DELETED;
    }
    created = false;
    key = from;
    for (const std::wstring& name : names) {
        std::string folded = registryFoldedName(name);
        Statement find(db_, "SELECT id FROM keys WHERE parent = ? AND folded = ?");
        if (find.bind(key).bind(folded).step()) {
            key = find.integer(0);
            created = false;
            continue;
        }
        if (find.error() != ERROR_SUCCESS)
            return find.error();
        if (!create)
            return ERROR_FILE_NOT_FOUND;
        DWORD error = Statement(db_, "INSERT INTO keys(parent, name, folded) VALUES(?, ?, ?)")
                          .bind(key).bind(registryNameUtf8(name)).bind(folded).run();
        if (error == ERROR_SUCCESS)
            error = touch(key, "names_changed");
        if (error != ERROR_SUCCESS)
            return error;
        // touch runs only UPDATEs, which leave sqlite3_last_insert_rowid alone, so this is still
        // the id of the row just inserted.
        key = sqlite3_last_insert_rowid(db_);
        created = true;
    }
    return create ? transaction.commit(ERROR_SUCCESS) : ERROR_SUCCESS;
}

// On a name that already exists, only type and data change. The stored name keeps its first case,
// so setting "PATH" over "Path" leaves the name "Path". Data is stored as a BLOB exactly as given.
DWORD RegistryHive::setValue(int64_t key, const std::wstring& name, DWORD type, const std::string& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(db_, true);
    DWORD error = keyIn(transaction, key);
    if (error != ERROR_SUCCESS)
        return error;
    // An existing value keeps its place in the enumeration order.
    error = Statement(db_,
                      "INSERT INTO key_values(key, name, folded, type, data) VALUES(?, ?, ?, ?, ?)"
                      " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data")
                .bind(key).bind(registryNameUtf8(name)).bind(registryFoldedName(name)).bind(int64_t(type))
                .bindBlob(data).run();
    if (error == ERROR_SUCCESS)
        error = touch(key, "values_changed");
    return transaction.commit(error);
}

DWORD RegistryHive::queryValue(int64_t key, const std::wstring& name, DWORD& type, std::string& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(db_, false);
    DWORD error = keyIn(transaction, key);
    if (error != ERROR_SUCCESS)
        return error;
    Statement find(db_, "SELECT type, data FROM key_values WHERE key = ? AND folded = ?");
    if (!find.bind(key).bind(registryFoldedName(name)).step())
        return find.error() != ERROR_SUCCESS ? find.error() : ERROR_FILE_NOT_FOUND;
    type = DWORD(find.integer(0));
    data = find.blob(1);
    return ERROR_SUCCESS;
}

// When no row matched, it returns before touch, so no stamp moves and no watcher sees a change.
DWORD RegistryHive::deleteValue(int64_t key, const std::wstring& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(db_, true);
    DWORD error = keyIn(transaction, key);
    if (error != ERROR_SUCCESS)
        return error;
    error = Statement(db_, "DELETE FROM key_values WHERE key = ? AND folded = ?")
                .bind(key).bind(registryFoldedName(name)).run();
    if (error != ERROR_SUCCESS)
        return error;
    if (sqlite3_changes(db_) == 0)
        return ERROR_FILE_NOT_FOUND;
    return transaction.commit(touch(key, "values_changed"));
}

// The index becomes an OFFSET in the given SQL, whose parameters must be the key then the index.
// Each call is its own transaction, so changes made between calls can shift the indexes. read runs
// while the row is current and the mutex is held.
DWORD RegistryHive::entryAt(int64_t key, DWORD index, const char* sql,
                            const std::function<void(Statement&)>& read) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(db_, false);
    DWORD error = keyIn(transaction, key);
    if (error != ERROR_SUCCESS)
        return error;
    Statement find(db_, sql);
    if (!find.bind(key).bind(int64_t(index)).step())
        return find.error() != ERROR_SUCCESS ? find.error() : ERROR_NO_MORE_ITEMS;
    read(find);
    return ERROR_SUCCESS;
}

// ORDER BY uses SQLite's default byte order on the lower-cased UTF-8 names, so "alpha" comes
// before "Beta".
DWORD RegistryHive::subKeyAt(int64_t key, DWORD index, std::wstring& name) {
    return entryAt(key, index, "SELECT name FROM keys WHERE parent = ? ORDER BY folded LIMIT 1 OFFSET ?",
                   [&](Statement& found) { name = found.wide(0); });
}

// Rows are ordered by id; an insert normally takes an id above every existing one, and an update
// keeps its id.
DWORD RegistryHive::valueAt(int64_t key, DWORD index, std::wstring& name, DWORD& type, std::string& data) {
    return entryAt(key, index,
                   "SELECT name, type, data FROM key_values WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?",
                   [&](Statement& found) {
                       name = found.wide(0);
                       type = DWORD(found.integer(1));
                       data = found.blob(2);
                   });
}

// Scans every sub-key and value of the key. Name lengths are in UTF-16 units, and maxValueLength
// is the stored data's length in bytes. info is reset first, so the counts start from zero.
DWORD RegistryHive::info(int64_t key, KeyInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(db_, false);
    DWORD error = keyIn(transaction, key);
    if (error != ERROR_SUCCESS)
        return error;
    info = KeyInfo();
    Statement keys(db_, "SELECT name FROM keys WHERE parent = ?");
    for (keys.bind(key); keys.step();) {
        ++info.subKeys;
        info.maxSubKeyLength = std::max(info.maxSubKeyLength, utf16Length(keys.wide(0)));
    }
    if (keys.error() != ERROR_SUCCESS)
        return keys.error();
    Statement values(db_, "SELECT name, length(data) FROM key_values WHERE key = ?");
    for (values.bind(key); values.step();) {
        ++info.values;
        info.maxValueNameLength = std::max(info.maxValueNameLength, utf16Length(values.wide(0)));
        info.maxValueLength = std::max(info.maxValueLength, DWORD(values.integer(1)));
    }
    return values.error();
}

// The root row is refused before any lock is taken. Without tree, a key that has a sub-key is
// refused and nothing changes. Stamping the parent's names_changed makes the stamp of any subtree
// above it grow, even though the deleted rows are gone.
DWORD RegistryHive::deleteKey(int64_t key, bool tree) {
    if (key == kRootKey)
        return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(db_, true);
    DWORD error = transaction.error();
    if (error != ERROR_SUCCESS)
        return error;
    Statement parent(db_, "SELECT parent FROM keys WHERE id = ?");
    if (!parent.bind(key).step())
        return parent.error() != ERROR_SUCCESS ? parent.error() : ERROR_KEY_DELETED;
    if (!tree) {
        Statement child(db_, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
        if (child.bind(key).step())
            return ERROR_ACCESS_DENIED;
        if (child.error() != ERROR_SUCCESS)
            return child.error();
    }
    // The foreign keys take the sub-keys and values along.
    error = Statement(db_, "DELETE FROM keys WHERE id = ?").bind(key).run();
    if (error == ERROR_SUCCESS)
        error = touch(parent.integer(0), "names_changed");
    return transaction.commit(error);
}

// Deleting the child rows cascades to everything below them. Both columns are stamped, so the
// counter rises twice.
DWORD RegistryHive::clearKey(int64_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(db_, true);
    DWORD error = keyIn(transaction, key);
    if (error != ERROR_SUCCESS)
        return error;
    error = Statement(db_, "DELETE FROM keys WHERE parent = ?").bind(key).run();
    if (error == ERROR_SUCCESS)
        error = Statement(db_, "DELETE FROM key_values WHERE key = ?").bind(key).run();
    if (error == ERROR_SUCCESS)
        error = touch(key, "names_changed");
    if (error == ERROR_SUCCESS)
        error = touch(key, "values_changed");
    return transaction.commit(error);
}

// The filter selects what is watched. REG_NOTIFY_CHANGE_NAME watches names_changed, and the other
// three flags watch values_changed. Both together watch the larger of the two, and neither gives
// the constant 0, which never changes. Every touch stores a fresh counter value, so the stamp
// rises after any watched change. With subtree this includes every descendant, found through the
// recursive query.
DWORD RegistryHive::changeStamp(int64_t key, bool subtree, DWORD filter, int64_t& stamp) {
    std::string watched;
    if (filter & REG_NOTIFY_CHANGE_NAME)
        watched = "names_changed";
    if (filter & (REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_SECURITY))
        watched = watched.empty() ? "values_changed" : "max(names_changed, values_changed)";
    if (watched.empty())
        watched = "0";
    std::string sql = subtree
        ? "WITH RECURSIVE tree(id) AS (SELECT id FROM keys WHERE id = ?1"
          " UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id)"
          " SELECT max(" + watched + "), count(*) FROM keys WHERE id IN tree"
        : "SELECT " + watched + ", 1 FROM keys WHERE id = ?1";
    std::lock_guard<std::mutex> lock(mutex_);
    Statement find(db_, sql.c_str());
    // The aggregate subtree query always returns one row, with a count of 0 when the key is gone.
    // The single-key query returns no row instead. Both cases end in ERROR_KEY_DELETED.
    if (!find.bind(key).step() || find.integer(1) == 0)
        return find.error() != ERROR_SUCCESS ? find.error() : ERROR_KEY_DELETED;
    stamp = find.integer(0);
    return ERROR_SUCCESS;
}

// The file comes back as the UTF-8 text it was stored with.
DWORD RegistryHive::findMount(DWORD root, const std::wstring& name, Mount& mount) {
    std::lock_guard<std::mutex> lock(mutex_);
    Statement find(db_, "SELECT name, file FROM mounts WHERE root = ? AND folded = ?");
    if (!find.bind(int64_t(root)).bind(registryFoldedName(name)).step())
        return find.error() != ERROR_SUCCESS ? find.error() : ERROR_FILE_NOT_FOUND;
    mount.name = find.wide(0);
    mount.file = find.text(1);
    return ERROR_SUCCESS;
}

// Mount names are unique per root through the primary key.
DWORD RegistryHive::addMount(DWORD root, const std::wstring& name, const std::string& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(db_, true);
    if (transaction.error() != ERROR_SUCCESS)
        return transaction.error();
    // A loaded hive must not hide a key of the hive it is loaded into.
    Statement existing(db_, "SELECT 1 FROM keys WHERE parent = ? AND folded = ?");
    if (existing.bind(kRootKey).bind(registryFoldedName(name)).step())
        return ERROR_ACCESS_DENIED;
    DWORD error = Statement(db_, "INSERT INTO mounts(root, name, folded, file) VALUES(?, ?, ?, ?)")
                      .bind(int64_t(root)).bind(registryNameUtf8(name)).bind(registryFoldedName(name)).bind(file)
                      .run();
    // A duplicate name fails the primary key with SQLITE_CONSTRAINT, which errorFromSqlite turns
    // into ERROR_REGISTRY_IO_FAILED. The connection's last error code tells that case apart so
    // that it can become ERROR_ACCESS_DENIED.
    if (error == ERROR_REGISTRY_IO_FAILED && sqlite3_errcode(db_) == SQLITE_CONSTRAINT)
        error = ERROR_ACCESS_DENIED;
    return transaction.commit(error);
}

// A single DELETE needs no explicit transaction. When no row matched, the result is
// ERROR_INVALID_PARAMETER.
DWORD RegistryHive::removeMount(DWORD root, const std::wstring& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    DWORD error = Statement(db_, "DELETE FROM mounts WHERE root = ? AND folded = ?")
                      .bind(int64_t(root)).bind(registryFoldedName(name)).run();
    if (error == ERROR_SUCCESS && sqlite3_changes(db_) == 0)
        return ERROR_INVALID_PARAMETER;
    return error;
}

// The list is cleared first and sorted by lower-cased name; on a failure it holds the mounts read
// up to that point.
DWORD RegistryHive::mounts(DWORD root, std::vector<Mount>& mounts) {
    std::lock_guard<std::mutex> lock(mutex_);
    mounts.clear();
    Statement find(db_, "SELECT name, file FROM mounts WHERE root = ? ORDER BY folded");
    for (find.bind(int64_t(root)); find.step();)
        mounts.push_back(Mount{find.wide(0), find.text(1)});
    return find.error();
}

}  // namespace Platform
