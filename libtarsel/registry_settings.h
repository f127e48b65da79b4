#pragma once
// The library's settings: typed values under one product key, in named groups, with a cache that a change
// of the key by any process flushes, defaults kept for missing values, and machine values that an
// administrator can force.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/registry.h"

namespace Tarsel {

// The product key name: the OEM module's template with the product id, else the built-in one; never empty.
std::wstring GetProductKeyName();
std::wstring GetMachineProductKeyPath();  // "HKLM\Software\<product key name>"
std::wstring GetUserProductKeyPath();     // "HKCU\Software\<product key name>"
std::wstring GetForcedKeyPath();          // the machine product key path + "\forced"

// Expands %NAME% with the process environment, once: an expanded value is not looked at again, so a
// variable that names itself ends. Unknown names stay as written.
std::wstring ExpandEnvironmentText(const std::wstring& text);

// A registry key named by a full path ("HKLM\Software\..."); opened for each use, with a change monitor.
class RegistryKey {
public:
    explicit RegistryKey(const std::wstring& path);
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey();

    const std::wstring& path() const { return m_path; }
    bool exists() const;
    // Creates the key (and the levels above it) or opens it; true when it exists afterwards.
    bool create() const;
    // The value's type and its data: text for the string types, raw bytes otherwise.
    bool query(const std::wstring& name, DWORD& type, std::wstring& text, std::vector<uint8_t>& bytes) const;
    bool setString(const std::wstring& name, const std::wstring& value) const;
    bool setNumber(const std::wstring& name, uint32_t value) const;

    // True when the key may have changed since the monitor was armed: never armed, or signalled.
    bool monitorFired();
    // Watches the key's values from now on; false (left disarmed) when the key cannot be opened.
    bool armMonitor();
    void disarmMonitor();

private:
    bool open(REGSAM access, HKEY& key) const;

    std::wstring m_path;
    HKEY m_root = nullptr;
    std::wstring m_subKey;
    HANDLE m_event = nullptr;
    HKEY m_watched = nullptr;
    bool m_armed = false;
};

class RegistrySettings {
public:
    explicit RegistrySettings(const std::wstring& group);
    RegistrySettings(const RegistrySettings&) = delete;
    RegistrySettings& operator=(const RegistrySettings&) = delete;

    enum KeyIndex { Machine = 0, User = 1, Forced = 2 };

    RegistryKey& machineKey() { return *m_keys[Machine]; }
    RegistryKey& userKey() { return *m_keys[User]; }
    RegistryKey& forcedKey() { return *m_keys[Forced]; }
    const std::wstring& group() const { return m_group; }

    bool IsForced(const std::wstring& name);
    bool GetBool(const std::wstring& name, bool defaultValue);
    int32_t GetInt(const std::wstring& name, int32_t defaultValue);
    int64_t GetInt64(const std::wstring& name, int64_t defaultValue);
    std::wstring GetString(const std::wstring& name, const std::wstring& defaultValue);

    // `key` is one of this object's keys or any other; another key is read without cache or monitor.
    bool ReadString(RegistryKey& key, const std::wstring& name, std::wstring& value);
    bool ReadInt(RegistryKey& key, const std::wstring& name, uint32_t& value);
    bool ReadBinary(RegistryKey& key, const std::wstring& name, std::shared_ptr<const std::vector<uint8_t>>& value);
    bool WriteString(RegistryKey& key, const std::wstring& name, const std::wstring& value);
    bool WriteInt(RegistryKey& key, const std::wstring& name, uint32_t value);

    void FlushCache(int index);

private:
    struct Cache {
        std::unordered_map<std::wstring, std::wstring> strings;
        std::unordered_map<std::wstring, uint32_t> numbers;
        std::unordered_map<std::wstring, std::shared_ptr<const std::vector<uint8_t>>> binaries;
    };

    int indexOf(const RegistryKey& key) const;
    // Flushes the key's cache when its monitor fired and arms it again; the lock is held.
    void refresh(int index);
    bool keepsOverride(int index, const std::wstring& name);
    bool writable(const RegistryKey& key) const;

    std::unique_ptr<RegistryKey> m_keys[3];
    std::wstring m_group;
    Cache m_caches[3];
    std::unordered_map<std::wstring, std::wstring> m_forcedStrings;
    std::unordered_map<std::wstring, uint32_t> m_forcedNumbers;
    std::recursive_mutex m_lock;
};

// The "options" group's string value, or the default (kept in the cache) when it is missing.
std::wstring GetOptionString(const std::wstring& name, const std::wstring& defaultValue);

}  // namespace Tarsel
