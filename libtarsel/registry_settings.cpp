/*
 * Reads and writes the library's settings in the registry under the product key, caching per key.
 * RegistrySettings owns three RegistryKey objects for one group: machine, user and the shared
 * forced key. String and number reads through the machine or forced key check in-memory overrides
 * first, then the key's cache, then the registry; other reads skip the overrides. A key whose
 * change watch has fired or was dropped gets its cache flushed and the watch re-armed on its next
 * read. Writes may record an override, drop the key's watch and store the value. The Get methods
 * read the machine key and cache the default on a miss.
 */
#include "libtarsel/registry_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "libtarsel/client_environment.h"
#include "libtarsel/oem_module.h"
#include "libtarsel/utf8.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/wait.h"

namespace Tarsel {
namespace {

constexpr int kProductKeyNameString = 1847;
// Used when the OEM module gives no product key name, so that no setting lands directly under Software.
const wchar_t kBuiltInProductKeyName[] = L"UlvoOxbrae\\%1";
// Index for a key this object does not own; such keys are never cached and never checked for
// overrides.
constexpr int kForeign = -1;

bool startsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::towupper(text[i]) != std::towupper(prefix[i])) return false;
    }
    return true;
}

// Splits "HKLM\Software\X" into its root and the rest; false for an unknown root.
bool splitKeyPath(const std::wstring& path, HKEY& root, std::wstring& subKey) {
    static const struct {
        const wchar_t* name;
        HKEY root;
    } roots[] = {
        {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {L"HKLM", HKEY_LOCAL_MACHINE},
        {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},   {L"HKCU", HKEY_CURRENT_USER},
        {L"HKEY_USERS", HKEY_USERS},                 {L"HKU", HKEY_USERS},
    };
    size_t slash = path.find(L'\\');
    // Only the text before the first backslash names the root, compared without case and at full
    // length. "hkcu\Software\A" gives HKEY_CURRENT_USER with "Software\A", and "HKLM" alone gives
    // an empty sub-key.
    std::wstring head = path.substr(0, slash);
    for (const auto& r : roots) {
        if (head.size() == std::wcslen(r.name) && startsWithNoCase(head, r.name)) {
            root = r.root;
            subKey = slash == std::wstring::npos ? std::wstring() : path.substr(slash + 1);
            return true;
        }
    }
    return false;
}

// The size RegSetValueExW wants for a string: its UTF-16 bytes with the terminator.
DWORD utf16Size(const std::wstring& text) {
    // One unit for the terminator, then one per character or two above 0xFFFF: "ab" gives 3 units,
    // 6 bytes.
    size_t units = 1;
    for (wchar_t c : text)
        units += uint32_t(c) > 0xFFFF ? 2 : 1;
    return DWORD(units * 2);
}

bool isStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The whole text as a signed long in base 0; an empty text is 0.
bool parseNumber(const std::wstring& text, uint32_t& value) {
    if (text.empty()) {
        value = 0;
        return true;
    }
    wchar_t* end = nullptr;
    errno = 0;
    // Base 0 reads "0x1F" as 31 and "010" as 8. Trailing characters fail, and a negative number
    // wraps, so "-1" becomes 0xFFFFFFFF.
    long number = std::wcstol(text.c_str(), &end, 0);
    if (end == text.c_str() || *end != L'\0' || errno == ERANGE) return false;
    value = static_cast<uint32_t>(number);
    return true;
}

}  // namespace

std::wstring GetProductKeyName() {
    std::wstring id = productId();
    // The product id is passed as insert %1 of the module's string.
    std::wstring name = formatResourceMessage(kProductKeyNameString, {id});
    if (name.empty()) name = formatMessageTemplate(kBuiltInProductKeyName, {id});
    return name;
}

std::wstring GetMachineProductKeyPath() {
    return L"HKLM\\Software\\" + GetProductKeyName();
}

std::wstring GetUserProductKeyPath() {
    return L"HKCU\\Software\\" + GetProductKeyName();
}

std::wstring GetForcedKeyPath() {
    return GetMachineProductKeyPath() + L"\\forced";
}

std::wstring ExpandEnvironmentText(const std::wstring& text) {
    std::wstring result;
    size_t at = 0;
    while (at < text.size()) {
        size_t open = text.find(L'%', at);
        size_t close = open == std::wstring::npos ? std::wstring::npos : text.find(L'%', open + 1);
        if (close == std::wstring::npos) {
            result += text.substr(at);
            break;
        }
        result += text.substr(at, open - at);
        std::wstring name = text.substr(open + 1, close - open - 1);
        // With HOME set, "%HOME%\x" becomes HOME's value followed by "\x". An empty name, as in
        // "%%", is never looked up.
        const char* value = name.empty() ? nullptr : std::getenv(ToUtf8String(name).c_str());
        if (value) {
            result += FromUtf8String(value);
            at = close + 1;
        } else {
            // Unknown names stay as written; the closing percent sign may open the next name.
            result += L'%' + name;
            at = close;
        }
    }
    return result;
}

RegistryKey::RegistryKey(const std::wstring& path) : m_path(path) {
    // An unknown root leaves m_root null, so every open and create on this key fails.
    if (!splitKeyPath(path, m_root, m_subKey)) m_root = nullptr;
}

RegistryKey::~RegistryKey() {
    disarmMonitor();
    if (m_event) CloseHandle(m_event);
}

bool RegistryKey::open(REGSAM access, HKEY& key) const {
    return m_root && RegOpenKeyExW(m_root, m_subKey.c_str(), 0, access, &key) == ERROR_SUCCESS;
}

bool RegistryKey::exists() const {
    HKEY key;
    if (!open(KEY_READ, key)) return false;
    RegCloseKey(key);
    return true;
}

bool RegistryKey::create() const {
    HKEY key;
    // An empty sub-key is refused, so create never targets a root itself.
    if (!m_root || m_subKey.empty() ||
        RegCreateKeyExW(m_root, m_subKey.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool RegistryKey::query(const std::wstring& name, DWORD& type, std::wstring& text, std::vector<uint8_t>& bytes) const {
    HKEY key;
    if (!open(KEY_READ, key)) return false;
    DWORD size = 0;
    // This first call passes no buffer and only learns the type and byte size.
    LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        if (isStringType(type)) {
            // Half the byte size in wide characters, plus one more that stays zero.
            std::vector<wchar_t> buffer(size / 2 + 1, L'\0');
            status = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
            // The data ends at its size; what follows stays zero. Trailing terminators are no part of the text.
            text.assign(buffer.data(), buffer.size());
            while (!text.empty() && text.back() == L'\0')
                text.pop_back();
        } else {
            bytes.assign(size, 0);
            status = RegQueryValueExW(key, name.c_str(), nullptr, &type, bytes.data(), &size);
            // Trimmed to the size the second call reports.
            bytes.resize(size);
        }
    }
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool RegistryKey::setString(const std::wstring& name, const std::wstring& value) const {
    HKEY key;
    if (!open(KEY_READ | KEY_WRITE, key)) return false;
    LSTATUS status = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                    utf16Size(value));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool RegistryKey::setNumber(const std::wstring& name, uint32_t value) const {
    HKEY key;
    if (!open(KEY_READ | KEY_WRITE, key)) return false;
    LSTATUS status = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool RegistryKey::monitorFired() {
    // An unarmed key counts as changed. After construction, a write or a failed arming, the next
    // read flushes the cache.
    return !m_armed || WaitForSingleObject(m_event, 0) != WAIT_TIMEOUT;
}

bool RegistryKey::armMonitor() {
    disarmMonitor();
    // An auto-reset event, so a successful wait consumes the signal.
    if (!m_event) m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_event || !open(KEY_NOTIFY | KEY_QUERY_VALUE, m_watched)) {
        m_watched = nullptr;
        return false;
    }
    // Closing the previous watch signalled the event; that was no change of the key.
    ResetEvent(m_event);
    // Watches only this key's own values, not its sub-keys, and signals the event asynchronously.
    // A watch fires once and must be armed again.
    if (RegNotifyChangeKeyValue(m_watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, m_event, TRUE) != ERROR_SUCCESS) {
        disarmMonitor();
        return false;
    }
    m_armed = true;
    return true;
}

void RegistryKey::disarmMonitor() {
    m_armed = false;
    if (m_watched) {
        RegCloseKey(m_watched);
        m_watched = nullptr;
    }
}

RegistrySettings::RegistrySettings(const std::wstring& group) : m_group(group) {
    m_keys[Machine] = std::make_unique<RegistryKey>(GetMachineProductKeyPath() + L"\\" + group);
    m_keys[User] = std::make_unique<RegistryKey>(GetUserProductKeyPath() + L"\\" + group);
    // The forced key is shared by every group; a group appears in its value names instead.
    m_keys[Forced] = std::make_unique<RegistryKey>(GetForcedKeyPath());
    // Without rights on the machine hive its key stays missing and every machine read gives its default.
    m_keys[Machine]->create();
    // The forced key is not created here.
    m_keys[User]->create();
}

int RegistrySettings::indexOf(const RegistryKey& key) const {
    for (int i = 0; i < 3; ++i) {
        // Matches by object identity, so a different RegistryKey with the same path counts as
        // foreign.
        if (m_keys[i].get() == &key) return i;
    }
    return kForeign;
}

void RegistrySettings::refresh(int index) {
    RegistryKey& key = *m_keys[index];
    // Armed and unsignalled means the cache still matches the registry.
    if (!key.monitorFired()) return;
    FlushCache(index);
    // If arming fails, the key stays unarmed, so every later read flushes and re-reads: reads
    // still work, only without caching.
    key.armMonitor();
}

namespace {

// A forced or cached value of that name, copied into value.
template <class Map, class Value>
bool findValue(const Map& map, const std::wstring& name, Value& value) {
    auto found = map.find(name);
    if (found == map.end()) return false;
    value = found->second;
    return true;
}

}  // namespace

void RegistrySettings::FlushCache(int index) {
    if (index < 0 || index > 2) return;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // The in-memory overrides survive; only values read from the registry and cached defaults are
    // dropped.
    m_caches[index] = Cache();
}

bool RegistrySettings::ReadString(RegistryKey& key, const std::wstring& name, std::wstring& value) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    int index = indexOf(key);
    // An override beats both cache and registry, but only when read through the machine or forced
    // key.
    if ((index == Machine || index == Forced) && findValue(m_forcedStrings, name, value)) return true;
    if (index != kForeign) {
        refresh(index);
        if (findValue(m_caches[index].strings, name, value)) return true;
    }
    DWORD type;
    std::wstring text;
    std::vector<uint8_t> bytes;
    if (!key.query(name, type, text, bytes) || !isStringType(type)) return false;
    // Expandable strings are expanded before caching, so the cache holds the expanded text.
    value = type == REG_EXPAND_SZ ? ExpandEnvironmentText(text) : text;
    if (index != kForeign) m_caches[index].strings[name] = value;
    return true;
}

bool RegistrySettings::ReadInt(RegistryKey& key, const std::wstring& name, uint32_t& value) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    int index = indexOf(key);
    if ((index == Machine || index == Forced) && findValue(m_forcedNumbers, name, value)) return true;
    if (index != kForeign) {
        refresh(index);
        if (findValue(m_caches[index].numbers, name, value)) return true;
    }
    DWORD type;
    std::wstring text;
    std::vector<uint8_t> bytes;
    if (!key.query(name, type, text, bytes)) return false;
    uint32_t number;
    if ((type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) && bytes.size() == 4) {
        std::memcpy(&number, bytes.data(), 4);  // as stored, whichever order that is
    } else if (type == REG_SZ) {
        if (!parseNumber(text, number)) return false;
    } else {
        return false;
    }
    value = number;
    if (index != kForeign) m_caches[index].numbers[name] = value;
    return true;
}

bool RegistrySettings::ReadBinary(RegistryKey& key, const std::wstring& name,
                                  std::shared_ptr<const std::vector<uint8_t>>& value) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    int index = indexOf(key);
    // Binary reads never consult the overrides.
    if (index != kForeign) {
        refresh(index);
        auto cached = m_caches[index].binaries.find(name);
        if (cached != m_caches[index].binaries.end()) {
            value = cached->second;
            return true;
        }
    }
    DWORD type;
    std::wstring text;
    std::vector<uint8_t> bytes;
    if (!key.query(name, type, text, bytes)) return false;
    // For example, L"A" becomes the four bytes 41 00 00 00.
    if (isStringType(type)) {
        // The stored form of a string: UTF-16 little endian with its terminator.
        bytes.clear();
        std::u16string units;
        for (wchar_t c : text) {
            uint32_t code = uint32_t(c);
            if (code > 0xFFFF) {
                code -= 0x10000;
                units += char16_t(0xD800 + (code >> 10));
                units += char16_t(0xDC00 + (code & 0x3FF));
            } else {
                units += char16_t(code);
            }
        }
        units += char16_t(0);
        for (char16_t u : units) {
            bytes.push_back(uint8_t(u & 0xFF));
            bytes.push_back(uint8_t(u >> 8));
        }
    }
    // Caller and cache share one immutable vector.
    value = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    if (index != kForeign) m_caches[index].binaries[name] = value;
    return true;
}

bool RegistrySettings::keepsOverride(int index, const std::wstring& name) {
    // Writes through the forced key always become overrides. Writes through the machine key do so
    // only when the forced key marks that name.
    return index == Forced || (index == Machine && IsForced(name));
}

// A key under an empty product key name would write straight into Software; such a write is refused.
bool RegistrySettings::writable(const RegistryKey& key) const {
    HKEY root;
    std::wstring subKey;
    // "HKLM\Software\\G", which an empty product key name produces, is refused for its doubled
    // separator, as is a trailing one.
    return splitKeyPath(key.path(), root, subKey) && !subKey.empty() && subKey.back() != L'\\' &&
           subKey.find(L"\\\\") == std::wstring::npos;
}

bool RegistrySettings::WriteString(RegistryKey& key, const std::wstring& name, const std::wstring& value) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!writable(key)) return false;
    int index = indexOf(key);
    // Recorded before the registry write, so later reads return this value even if that write
    // fails.
    if (keepsOverride(index, name)) m_forcedStrings[name] = value;
    if (!key.exists() && !key.create()) return false;
    // Dropping the watch makes the next read of this key flush its cache and re-arm, so that read
    // sees the written value.
    key.disarmMonitor();
    return key.setString(name, value);
}

bool RegistrySettings::WriteInt(RegistryKey& key, const std::wstring& name, uint32_t value) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!writable(key)) return false;
    int index = indexOf(key);
    if (keepsOverride(index, name)) m_forcedNumbers[name] = value;
    if (!key.exists() && !key.create()) return false;
    key.disarmMonitor();
    return key.setNumber(name, value);
}

bool RegistrySettings::IsForced(const std::wstring& name) {
    uint32_t value = 0;
    // Reads the forced key's number named group.name, such as "Backup.Level" for group "Backup"
    // and name "Level". The write methods reach this while holding m_lock, which is why the lock
    // is recursive.
    return ReadInt(forcedKey(), m_group + L"." + name, value) && value != 0;
}

bool RegistrySettings::GetBool(const std::wstring& name, bool defaultValue) {
    // true is passed as 1, and any non-zero stored number reads as true.
    return GetInt(name, defaultValue ? 1 : 0) != 0;
}

int32_t RegistrySettings::GetInt(const std::wstring& name, int32_t defaultValue) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    uint32_t value;
    if (ReadInt(machineKey(), name, value)) return static_cast<int32_t>(value);
    // The default is cached as the machine value, so later calls return it without a registry read
    // until that key's cache is flushed.
    m_caches[Machine].numbers[name] = static_cast<uint32_t>(defaultValue);
    return defaultValue;
}

int64_t RegistrySettings::GetInt64(const std::wstring& name, int64_t defaultValue) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::wstring text;
    long long value;
    // swscanf reads only a leading number, so "12abc" gives 12. Text with no number gives the
    // default, which is not cached in this case.
    if (ReadString(machineKey(), name, text)) return std::swscanf(text.c_str(), L"%lld", &value) == 1 ? value : defaultValue;
    // Cached as decimal text, which the next call parses back.
    m_caches[Machine].strings[name] = std::to_wstring(defaultValue);
    return defaultValue;
}

std::wstring RegistrySettings::GetString(const std::wstring& name, const std::wstring& defaultValue) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::wstring value;
    if (ReadString(machineKey(), name, value)) return value;
    // The default is cached like GetInt's, as the machine value until a flush.
    m_caches[Machine].strings[name] = defaultValue;
    return defaultValue;
}

std::wstring GetOptionString(const std::wstring& name, const std::wstring& defaultValue) {
    RegistrySettings* options = optionsStore();
    // Without an options store, the default comes back unchanged.
    return options ? options->GetString(name, defaultValue) : defaultValue;
}

}  // namespace Tarsel
