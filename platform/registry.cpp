#include "platform/registry.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/handle.h"
#include "platform/path.h"
#include "platform/registry_hive.h"
#include "platform/registry_notify.h"

namespace Platform {
namespace {

constexpr DWORD kUserRoot = 0x80000001;
constexpr DWORD kMachineRoot = 0x80000002;
constexpr DWORD kUsersRoot = 0x80000003;
constexpr DWORD kMaxKeyNameLength = 255;
constexpr REGSAM kAccessRights = KEY_ALL_ACCESS | KEY_READ | KEY_WRITE;

class RegistryKey : public KernelObject {
public:
    RegistryKey(DWORD root, std::shared_ptr<RegistryHive> hive, int64_t id, bool top, REGSAM access)
        : root(root), hive(std::move(hive)), id(id), top(top), access(access) {}
    ~RegistryKey() override { endRegistryWatches(this); }

    const DWORD root;
    const std::shared_ptr<RegistryHive> hive;  // null only for the top of HKEY_USERS
    const int64_t id;
    const bool top;  // the predefined key itself, where loaded hives are found
    const REGSAM access;
};

// Where a call acts: the hive and key, and whether it is the top of a predefined key.
struct Place {
    DWORD root = 0;
    std::shared_ptr<RegistryHive> hive;
    int64_t id = RegistryHive::kRootKey;
    bool top = false;
    const void* owner = nullptr;
};

std::string machineFolder() {
    const char* configured = std::getenv("ULVO_MACHINE_SETTINGS");
    if (configured && *configured == '/')
        return configured;
    char exe[PATH_MAX];
    ssize_t size = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string program = size > 0 ? std::string(exe, size_t(size)) : std::string("/");
    return program.substr(0, program.rfind('/')) + "/machine-settings";
}

struct HiveCache {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<RegistryHive>> hives;
};

HiveCache& hiveCache() {
    static HiveCache* instance = new HiveCache;
    return *instance;
}

std::shared_ptr<RegistryHive> hiveAt(const std::string& path, bool create, DWORD& error) {
    HiveCache& cache = hiveCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto found = cache.hives.find(path);
    if (found != cache.hives.end()) {
        error = ERROR_SUCCESS;
        return found->second;
    }
    std::shared_ptr<RegistryHive> hive = RegistryHive::open(path, create, error);
    if (!hive)
        return hive;
    // Hives whose files are gone and that nothing uses are let go, so that their files are closed.
    for (auto at = cache.hives.begin(); at != cache.hives.end();) {
        struct stat st;
        if (at->second.use_count() == 1 && ::stat(at->first.c_str(), &st) != 0)
            at = cache.hives.erase(at);
        else
            ++at;
    }
    cache.hives.emplace(path, hive);
    return hive;
}

std::shared_ptr<RegistryHive> machineHive(DWORD& error) {
    return hiveAt(machineFolder() + "/HKEY_LOCAL_MACHINE.db", true, error);
}

DWORD placeOf(HKEY key, REGSAM needed, Place& place) {
    uintptr_t value = reinterpret_cast<uintptr_t>(key);
    if (value == kUserRoot || value == kMachineRoot || value == kUsersRoot) {
        place.root = DWORD(value);
        place.top = true;
        place.owner = key;
        DWORD error = ERROR_SUCCESS;
        if (value == kUserRoot)
            place.hive = hiveAt(userSettingsFolder() + "/HKEY_CURRENT_USER.db", true, error);
        else if (value == kMachineRoot)
            place.hive = machineHive(error);
        return error;
    }
    std::shared_ptr<RegistryKey> object = lookupHandleAs<RegistryKey>(reinterpret_cast<HANDLE>(key));
    if (!object)
        return ERROR_INVALID_HANDLE;
    if ((object->access & needed) != needed)
        return ERROR_ACCESS_DENIED;
    place.root = object->root;
    place.hive = object->hive;
    place.id = object->id;
    place.top = object->top;
    place.owner = object.get();
    return ERROR_SUCCESS;
}

// The names of a sub-key path; a leading backslash, an empty name inside the path or a name longer than
// Windows allows is refused.
DWORD splitPath(LPCWSTR subKey, std::vector<std::wstring>& names) {
    names.clear();
    if (!subKey || !*subKey)
        return ERROR_SUCCESS;
    if (*subKey == L'\\')
        return ERROR_BAD_PATHNAME;
    std::wstring path(subKey);
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find(L'\\', start);
        if (end == std::wstring::npos)
            end = path.size();
        if (end == start)
            return ERROR_BAD_PATHNAME;
        names.push_back(path.substr(start, end - start));
        if (utf16Length(names.back()) > kMaxKeyNameLength)
            return ERROR_INVALID_PARAMETER;
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// Follows names from a place, crossing into a loaded hive at the top of HKEY_USERS or HKEY_LOCAL_MACHINE.
DWORD descend(const Place& from, std::vector<std::wstring> names, bool create, Place& to, bool& created) {
    to = from;
    created = false;
    if (names.empty())
        return from.hive || from.top ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    to.top = false;
    if (from.top && from.root != kUserRoot) {
        DWORD error;
        std::shared_ptr<RegistryHive> machine = machineHive(error);
        if (!machine)
            return error;
        RegistryHive::Mount mount;
        error = machine->findMount(from.root, names.front(), mount);
        if (error == ERROR_SUCCESS) {
            if (!(to.hive = hiveAt(mount.file, false, error)))
                return error;
            to.id = RegistryHive::kRootKey;
            names.erase(names.begin());
        } else if (error != ERROR_FILE_NOT_FOUND) {
            return error;
        } else if (from.root == kUsersRoot) {
            return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        }
    }
    int64_t id = to.id;
    DWORD error = to.hive->walk(to.id, names, create, id, created);
    to.id = id;
    return error;
}

// The sub-key names at the top of HKEY_LOCAL_MACHINE or HKEY_USERS, loaded hives included, in name order.
DWORD topSubKeys(const Place& place, std::vector<std::wstring>& names) {
    names.clear();
    for (DWORD index = 0; place.hive; ++index) {
        std::wstring name;
        DWORD error = place.hive->subKeyAt(place.id, index, name);
        if (error == ERROR_NO_MORE_ITEMS)
            break;
        if (error != ERROR_SUCCESS)
            return error;
        names.push_back(name);
    }
    DWORD error;
    std::shared_ptr<RegistryHive> machine = machineHive(error);
    std::vector<RegistryHive::Mount> mounts;
    if (!machine || (error = machine->mounts(place.root, mounts)) != ERROR_SUCCESS)
        return error;
    for (const RegistryHive::Mount& mount : mounts)
        names.push_back(mount.name);
    std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
        return registryFoldedName(a) < registryFoldedName(b);
    });
    return ERROR_SUCCESS;
}

bool listsLoadedHives(const Place& place) { return place.top && place.root != kUserRoot; }

DWORD openHandle(const Place& place, REGSAM access, PHKEY result) {
    HANDLE handle = insertHandle(
        std::make_shared<RegistryKey>(place.root, place.hive, place.id, place.top, access & kAccessRights));
    if (!handle)
        return ERROR_NOT_ENOUGH_MEMORY;
    *result = reinterpret_cast<HKEY>(handle);
    return ERROR_SUCCESS;
}

bool isStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Data as the caller passes it to data as the hive keeps it: strings become UTF-16LE, as many units as
// the size allows.
DWORD storedData(DWORD type, const BYTE* data, DWORD size, std::string& stored) {
    stored.clear();
    if (size != 0 && !data)
        return ERROR_NOACCESS;
    if (!isStringType(type)) {
        stored.assign(reinterpret_cast<const char*>(data), size);
        return ERROR_SUCCESS;
    }
    auto putUnit = [&stored](uint32_t unit) {
        stored.push_back(char(unit & 0xff));
        stored.push_back(char(unit >> 8));
    };
    // Reading stops at the text's end (the terminator, or the empty string that ends a list), so that a size
    // larger than the text never reads past the caller's terminator.
    DWORD units = size / 2;
    bool afterTerminator = true;
    for (DWORD used = 0, index = 0; used < units; ++index) {
        wchar_t c;
        std::memcpy(&c, data + index * sizeof(wchar_t), sizeof c);
        uint32_t code = uint32_t(c);
        if (code == 0) {
            putUnit(0);
            if (type != REG_MULTI_SZ || afterTerminator)
                break;
            afterTerminator = true;
            ++used;
            continue;
        }
        afterTerminator = false;
        if (code > 0x10FFFF)
            return ERROR_INVALID_PARAMETER;
        if (code > 0xFFFF) {
            if (used + 2 > units)
                break;
            code -= 0x10000;
            putUnit(0xD800 + (code >> 10));
            putUnit(0xDC00 + (code & 0x3FF));
            used += 2;
        } else {
            putUnit(code);
            ++used;
        }
    }
    return ERROR_SUCCESS;
}

// Copies stored data out to a caller's buffer that is known to hold its size.
void copyOut(DWORD type, const std::string& stored, BYTE* data) {
    if (!isStringType(type)) {
        std::memcpy(data, stored.data(), stored.size());
        return;
    }
    auto unitAt = [&stored](size_t at) {
        return uint32_t(uint8_t(stored[at])) | uint32_t(uint8_t(stored[at + 1])) << 8;
    };
    size_t units = stored.size() / 2;
    BYTE* out = data;
    for (size_t at = 0; at < units; ++at) {
        uint32_t code = unitAt(at * 2);
        if (code >= 0xD800 && code < 0xDC00 && at + 1 < units) {
            uint32_t low = unitAt(at * 2 + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++at;
            }
        }
        wchar_t c = wchar_t(code);
        std::memcpy(out, &c, sizeof c);
        out += sizeof c;
    }
}

// The part of a query that hands the data out: the size alone without a buffer, ERROR_MORE_DATA with the
// size needed when the buffer is too small.
DWORD giveData(DWORD type, const std::string& stored, BYTE* data, DWORD* dataSize) {
    if (!dataSize)
        return ERROR_SUCCESS;
    DWORD needed = DWORD(stored.size());
    DWORD room = *dataSize;
    *dataSize = needed;
    if (!data)
        return ERROR_SUCCESS;
    if (room < needed)
        return ERROR_MORE_DATA;
    copyOut(type, stored, data);
    return ERROR_SUCCESS;
}

// A name into a caller's buffer of `length` UTF-16 units; on success the length becomes the name's.
DWORD giveName(const std::wstring& name, LPWSTR buffer, DWORD* length) {
    DWORD units = utf16Length(name);
    if (units + 1 > *length)
        return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = L'\0';
    *length = units;
    return ERROR_SUCCESS;
}

std::wstring valueNameOf(LPCWSTR name) { return name ? std::wstring(name) : std::wstring(); }

// placeOf for the calls that work inside a hive; `noHive` is what each reports for a root whose hive is
// not there.
DWORD hivePlaceOf(HKEY key, REGSAM needed, DWORD noHive, Place& place) {
    DWORD error = placeOf(key, needed, place);
    if (error == ERROR_SUCCESS && !place.hive)
        return noHive;
    return error;
}

// The end of a value query: the type when asked for, then the data.
DWORD giveValue(DWORD storedType, const std::string& stored, DWORD* type, BYTE* data, DWORD* dataSize) {
    if (type)
        *type = storedType;
    return giveData(storedType, stored, data, dataSize);
}

}  // namespace
}  // namespace Platform

using Platform::Place;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    Place from, to;
    std::vector<std::wstring> names;
    bool created;
    DWORD error = Platform::placeOf(key, 0, from);
    if (error == ERROR_SUCCESS)
        error = Platform::splitPath(subKey, names);
    if (error == ERROR_SUCCESS)
        error = Platform::descend(from, names, false, to, created);
    if (error == ERROR_SUCCESS)
        error = Platform::openHandle(to, access, result);
    return LSTATUS(error);
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access, const SECURITY_ATTRIBUTES*,
                        PHKEY result, DWORD* disposition) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    Place from, to;
    std::vector<std::wstring> names;
    bool created = false;
    DWORD error = Platform::placeOf(key, 0, from);
    if (error == ERROR_SUCCESS)
        error = Platform::splitPath(subKey, names);
    if (error == ERROR_SUCCESS)
        error = Platform::descend(from, names, false, to, created);
    if (error == ERROR_FILE_NOT_FOUND) {
        // Only making a key needs the right to; opening an existing one does not.
        error = Platform::placeOf(key, KEY_CREATE_SUB_KEY, from);
        if (error == ERROR_SUCCESS)
            error = Platform::descend(from, names, true, to, created);
    }
    if (error == ERROR_SUCCESS)
        error = Platform::openHandle(to, access, result);
    if (error == ERROR_SUCCESS && disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return LSTATUS(error);
}

LSTATUS RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
    return RegCreateKeyExW(key, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, result, nullptr);
}

LSTATUS RegCloseKey(HKEY key) {
    Place place;
    DWORD error = Platform::placeOf(key, 0, place);
    if (error != ERROR_SUCCESS || place.owner == key)
        return LSTATUS(error);
    Platform::endRegistryWatches(place.owner);
    return CloseHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD*, DWORD* type, BYTE* data, DWORD* dataSize) {
    if (data && !dataSize)
        return ERROR_INVALID_PARAMETER;
    Place place;
    DWORD error = Platform::hivePlaceOf(key, KEY_QUERY_VALUE, ERROR_FILE_NOT_FOUND, place);
    if (error != ERROR_SUCCESS)
        return LSTATUS(error);
    DWORD storedType;
    std::string stored;
    error = place.hive->queryValue(place.id, Platform::valueNameOf(valueName), storedType, stored);
    if (error != ERROR_SUCCESS)
        return LSTATUS(error);
    return LSTATUS(Platform::giveValue(storedType, stored, type, data, dataSize));
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
    Place place;
    DWORD error = Platform::hivePlaceOf(key, KEY_SET_VALUE, ERROR_ACCESS_DENIED, place);
    if (error != ERROR_SUCCESS)
        return LSTATUS(error);
    std::string stored;
    error = Platform::storedData(type, data, dataSize, stored);
    if (error == ERROR_SUCCESS)
        error = place.hive->setValue(place.id, Platform::valueNameOf(valueName), type, stored);
    return LSTATUS(error);
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    Place place;
    DWORD error = Platform::hivePlaceOf(key, KEY_SET_VALUE, ERROR_FILE_NOT_FOUND, place);
    if (error != ERROR_SUCCESS)
        return LSTATUS(error);
    return LSTATUS(place.hive->deleteValue(place.id, Platform::valueNameOf(valueName)));
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD*, LPWSTR keyClass,
                      DWORD* classLength, void* lastWriteTime) {
    if (!name || !nameLength)
        return ERROR_INVALID_PARAMETER;
    Place place;
    DWORD error = Platform::placeOf(key, KEY_ENUMERATE_SUB_KEYS, place);
    if (error != ERROR_SUCCESS)
        return LSTATUS(error);
    std::wstring found;
    if (Platform::listsLoadedHives(place)) {
        std::vector<std::wstring> names;
        if ((error = Platform::topSubKeys(place, names)) != ERROR_SUCCESS)
            return LSTATUS(error);
        if (index >= names.size())
            return ERROR_NO_MORE_ITEMS;
        found = names[index];
    } else if ((error = place.hive->subKeyAt(place.id, index, found)) != ERROR_SUCCESS) {
        return LSTATUS(error);
    }
    if (keyClass && classLength && *classLength > 0)
        keyClass[0] = L'\0';
    if (classLength)
        *classLength = 0;
    if (lastWriteTime)
        std::memset(lastWriteTime, 0, 8);
    return LSTATUS(Platform::giveName(found, name, nameLength));
}

LSTATUS RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD nameLength) {
    return RegEnumKeyExW(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, DWORD* valueNameLength, DWORD*, DWORD* type,
                      BYTE* data, DWORD* dataSize) {
    if (!valueName || !valueNameLength || (data && !dataSize))
        return ERROR_INVALID_PARAMETER;
    Place place;
    DWORD error = Platform::hivePlaceOf(key, KEY_QUERY_VALUE, ERROR_NO_MORE_ITEMS, place);
    if (error != ERROR_SUCCESS)
        return LSTATUS(error);
    std::wstring name;
    DWORD storedType;
    std::string stored;
    if ((error = place.hive->valueAt(place.id, index, name, storedType, stored)) != ERROR_SUCCESS)
        return LSTATUS(error);
    if ((error = Platform::giveName(name, valueName, valueNameLength)) != ERROR_SUCCESS)
        return LSTATUS(error);
    return LSTATUS(Platform::giveValue(storedType, stored, type, data, dataSize));
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, DWORD* classLength, DWORD*, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptorLength, void* lastWriteTime) {
    Place place;
    DWORD error = Platform::placeOf(key, KEY_QUERY_VALUE, place);
    if (error != ERROR_SUCCESS)
        return LSTATUS(error);
    Platform::RegistryHive::KeyInfo info;
    if (place.hive && (error = place.hive->info(place.id, info)) != ERROR_SUCCESS)
        return LSTATUS(error);
    if (Platform::listsLoadedHives(place)) {
        std::vector<std::wstring> names;
        if ((error = Platform::topSubKeys(place, names)) != ERROR_SUCCESS)
            return LSTATUS(error);
        info.subKeys = DWORD(names.size());
        for (const std::wstring& name : names)
            info.maxSubKeyLength = std::max(info.maxSubKeyLength, Platform::utf16Length(name));
    }
    if (keyClass && classLength && *classLength > 0)
        keyClass[0] = L'\0';
    for (DWORD* zero : {classLength, maxClassLength, securityDescriptorLength})
        if (zero)
            *zero = 0;
    if (subKeys)
        *subKeys = info.subKeys;
    if (maxSubKeyLength)
        *maxSubKeyLength = info.maxSubKeyLength;
    if (values)
        *values = info.values;
    if (maxValueNameLength)
        *maxValueNameLength = info.maxValueNameLength;
    if (maxValueLength)
        *maxValueLength = info.maxValueLength;
    if (lastWriteTime)
        std::memset(lastWriteTime, 0, 8);
    return ERROR_SUCCESS;
}

namespace {

// The key a deletion acts on, below the given one.
DWORD deletionTarget(HKEY key, LPCWSTR subKey, REGSAM needed, Place& target) {
    Place from;
    std::vector<std::wstring> names;
    bool created;
    DWORD error = Platform::placeOf(key, needed, from);
    if (error == ERROR_SUCCESS)
        error = Platform::splitPath(subKey, names);
    if (error == ERROR_SUCCESS)
        error = Platform::descend(from, names, false, target, created);
    // The top of a predefined key and the root of a loaded hive are never deleted.
    if (error == ERROR_SUCCESS && (!target.hive || target.id == Platform::RegistryHive::kRootKey))
        error = ERROR_ACCESS_DENIED;
    return error;
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    if (!subKey)
        return ERROR_INVALID_PARAMETER;
    Place target;
    DWORD error = deletionTarget(key, subKey, 0, target);
    return LSTATUS(error == ERROR_SUCCESS ? target.hive->deleteKey(target.id, false) : error);
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    if (!subKey || !*subKey) {
        Place place;
        DWORD error = Platform::hivePlaceOf(key, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE,
                                            ERROR_ACCESS_DENIED, place);
        return LSTATUS(error == ERROR_SUCCESS ? place.hive->clearKey(place.id) : error);
    }
    Place target;
    DWORD error = deletionTarget(key, subKey, 0, target);
    return LSTATUS(error == ERROR_SUCCESS ? target.hive->deleteKey(target.id, true) : error);
}

DWORD SHDeleteKeyW(HKEY key, LPCWSTR subKey) {
    if (!subKey || !*subKey)
        return ERROR_INVALID_PARAMETER;
    return DWORD(RegDeleteTreeW(key, subKey));
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous) {
    if (!event || !asynchronous)
        return ERROR_INVALID_PARAMETER;
    Place place;
    DWORD error = Platform::hivePlaceOf(key, KEY_NOTIFY, ERROR_INVALID_PARAMETER, place);
    if (error != ERROR_SUCCESS)
        return LSTATUS(error);
    std::shared_ptr<Platform::KernelObject> object = Platform::lookupHandle(event);
    if (!object)
        return ERROR_INVALID_HANDLE;
    return LSTATUS(Platform::watchRegistryKey(place.owner, place.hive, place.id, watchSubtree != FALSE, filter,
                                              std::move(object)));
}

namespace {

// The root and the single name of a hive load or unload.
DWORD loadPoint(HKEY key, LPCWSTR subKey, DWORD& root, std::wstring& name) {
    root = DWORD(reinterpret_cast<uintptr_t>(key));
    if (root != Platform::kUsersRoot && root != Platform::kMachineRoot)
        return ERROR_INVALID_PARAMETER;
    std::vector<std::wstring> names;
    DWORD error = Platform::splitPath(subKey, names);
    if (error != ERROR_SUCCESS)
        return error;
    if (names.size() != 1)
        return ERROR_INVALID_PARAMETER;
    name = names.front();
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegLoadKeyW(HKEY key, LPCWSTR subKey, LPCWSTR file) {
    DWORD root;
    std::wstring name;
    DWORD error = loadPoint(key, subKey, root, name);
    if (error != ERROR_SUCCESS)
        return LSTATUS(error);
    std::string path;
    if (!file || !Platform::nativePath(file, path))
        return file ? LSTATUS(GetLastError()) : ERROR_INVALID_PARAMETER;
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return LSTATUS(Platform::win32ErrorFromErrno(errno));
    if (!Platform::hiveAt(resolved, false, error))
        return LSTATUS(error);
    std::shared_ptr<Platform::RegistryHive> machine = Platform::machineHive(error);
    if (!machine)
        return LSTATUS(error);
    return LSTATUS(machine->addMount(root, name, resolved));
}

LSTATUS RegUnLoadKeyW(HKEY key, LPCWSTR subKey) {
    DWORD root;
    std::wstring name;
    DWORD error = loadPoint(key, subKey, root, name);
    if (error != ERROR_SUCCESS)
        return LSTATUS(error);
    std::shared_ptr<Platform::RegistryHive> machine = Platform::machineHive(error);
    if (!machine)
        return LSTATUS(error);
    Platform::RegistryHive::Mount mount;
    if ((error = machine->findMount(root, name, mount)) != ERROR_SUCCESS)
        return LSTATUS(error == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_PARAMETER : error);
    {
        // The hive stays while a key of it is open here; otherwise its file is let go.
        Platform::HiveCache& cache = Platform::hiveCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto found = cache.hives.find(mount.file);
        if (found != cache.hives.end()) {
            if (found->second.use_count() > 1)
                return ERROR_ACCESS_DENIED;
            cache.hives.erase(found);
        }
    }
    return LSTATUS(machine->removeMount(root, name));
}
