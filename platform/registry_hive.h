#pragma once
// One hive of the registry: a SQLite database of keys and values, shared by every process that opens the
// same file. Each operation is one transaction (writes take the write lock at once, so two processes never
// both read-then-write), and a database busy in another process is waited for. Keys are rows with an id;
// the root key of every hive has id 1.
//
// Thread-safety: one Hive object may be used from any thread; its operations are serialised.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"

namespace Platform {

// The user's private settings folder, $XDG_CONFIG_HOME/UlvoOxbrae (~/.config when unset).
std::string userSettingsFolder();
// Creates the missing levels of a folder path, each private to the user (0700).
DWORD makePrivateFolders(const std::string& folder);

// Names as the hive stores them: the name as given (UTF-8) and the form they are matched by.
std::string registryNameUtf8(const std::wstring& name);
std::string registryFoldedName(const std::wstring& name);
// A name's length in UTF-16 units.
DWORD utf16Length(const std::wstring& text);

class RegistryHive {
public:
    static constexpr int64_t kRootKey = 1;

    // Opens the hive file. With create, missing folders (0700) and the file (0600) are made first, and a file
    // that cannot be written is opened for reading only. Without it the file must exist
    // (ERROR_FILE_NOT_FOUND). A file that is not a hive is ERROR_BADDB.
    static std::shared_ptr<RegistryHive> open(const std::string& path, bool create, DWORD& error);
    ~RegistryHive();

    const std::string& path() const { return path_; }

    // Follows the path of names from a key; with create, makes the missing keys (created says whether the
    // last one is new). A missing key is ERROR_FILE_NOT_FOUND, a deleted start key ERROR_KEY_DELETED.
    DWORD walk(int64_t from, const std::vector<std::wstring>& names, bool create, int64_t& key, bool& created);
    // ERROR_SUCCESS while the key exists, else ERROR_KEY_DELETED.
    DWORD exists(int64_t key);

    DWORD setValue(int64_t key, const std::wstring& name, DWORD type, const std::string& data);
    DWORD queryValue(int64_t key, const std::wstring& name, DWORD& type, std::string& data);
    DWORD deleteValue(int64_t key, const std::wstring& name);

    // The index-th sub-key in name order, or value in the order of first setting; ERROR_NO_MORE_ITEMS after
    // the last.
    DWORD subKeyAt(int64_t key, DWORD index, std::wstring& name);
    DWORD valueAt(int64_t key, DWORD index, std::wstring& name, DWORD& type, std::string& data);

    struct KeyInfo {
        DWORD subKeys = 0, maxSubKeyLength = 0, values = 0, maxValueNameLength = 0, maxValueLength = 0;
    };
    DWORD info(int64_t key, KeyInfo& info);

    // Deletes the key (never the root): with tree, everything below it too; without, only a key with no
    // sub-keys (ERROR_ACCESS_DENIED otherwise).
    DWORD deleteKey(int64_t key, bool tree);
    // Deletes every sub-key and value of the key and keeps the key.
    DWORD clearKey(int64_t key);

    // A number that grows with every change the filter asks about: of the key itself, or with subtree of
    // any key below it too. ERROR_KEY_DELETED once the key is gone.
    DWORD changeStamp(int64_t key, bool subtree, DWORD filter, int64_t& stamp);

    // The hives loaded under a root key, kept in the machine hive so that every process sees them.
    struct Mount {
        std::wstring name;
        std::string file;
    };
    DWORD findMount(DWORD root, const std::wstring& name, Mount& mount);
    DWORD addMount(DWORD root, const std::wstring& name, const std::string& file);
    DWORD removeMount(DWORD root, const std::wstring& name);
    DWORD mounts(DWORD root, std::vector<Mount>& mounts);

private:
    class Statement;
    class Transaction;

    RegistryHive(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    DWORD prepareSchema();
    // ERROR_SUCCESS while the key exists, else ERROR_KEY_DELETED or the database's failure; also in error.
    DWORD checkKey(int64_t key, DWORD& error);
    // checkKey in a transaction just begun, whose own failure comes first.
    DWORD keyIn(const Transaction& transaction, int64_t key);
    // Runs `sql` (bound to the key and the index) in a read of the existing key and hands its row to
    // read; ERROR_NO_MORE_ITEMS past the last.
    DWORD entryAt(int64_t key, DWORD index, const char* sql, const std::function<void(Statement&)>& read);
    DWORD touch(int64_t key, const char* column);

    std::mutex mutex_;
    sqlite3* db_;
    const std::string path_;
};

}  // namespace Platform
