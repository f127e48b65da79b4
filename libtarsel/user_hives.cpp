/*
 * Keeps other users' hives loaded under HKEY_USERS while any caller needs them, using a
 * process-wide count guarded by one mutex. The first LoadUserHives loads the hives, and the
 * matching last UnloadUserHives unloads exactly the SIDs recorded in loaded. A hive that is
 * already present is neither loaded nor recorded, so it is never unloaded here.
 */
#include "libtarsel/user_hives.h"
#include "libtarsel/loggers.h"
#include "libtarsel/registry_settings.h"

#include "quarnel/string.h"

#include <mutex>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct HiveLoader {
    std::mutex lock;
    // Number of LoadUserHives calls not yet matched by an UnloadUserHives call.
    int users = 0;
    std::vector<std::wstring> loaded;
};

HiveLoader& loader() {
    static HiveLoader instance;
    return instance;
}

bool hiveLoaded(const std::wstring& sid) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_USERS, sid.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::wstring profileHivePath(const std::wstring& folder) {
    return folder + L"/.config/UlvoOxbrae/HKEY_CURRENT_USER.db";
}

std::vector<UserProfile> passwordDatabaseProfiles() {
    std::vector<UserProfile> profiles;
    const uid_t self = geteuid();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no fixed limit, and a 16384-byte buffer is used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    setpwent();
    while (getpwent_r(&entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        // An account without a home folder has no hive path to look at.
        if (found->pw_uid == self || !found->pw_dir)
            continue;
        profiles.push_back({L"S-1-22-1-" + std::to_wstring(found->pw_uid), Quarnel::toUtf16(found->pw_dir)});
    }
    endpwent();
    return profiles;
}

void LoadUserHives(const ProfileSource& profiles) {
    HiveLoader& state = loader();
    std::lock_guard<std::mutex> guard(state.lock);
    // Later callers only add to the count, even when they pass a different profile source.
    if (state.users++ != 0)
        return;
    for (const UserProfile& profile : profiles()) {
        const std::wstring hive = profileHivePath(profile.folder);
        // stat follows links, and a folder at the hive path is skipped.
        if (!isFile(Quarnel::toUtf8(hive)) || hiveLoaded(profile.sid))
            continue;
        // A hive that does not load is skipped without a word, as a profile without one is.
        if (RegLoadKeyW(HKEY_USERS, profile.sid.c_str(), hive.c_str()) == ERROR_SUCCESS)
            state.loaded.push_back(profile.sid);
    }
}

void UnloadUserHives() {
    HiveLoader& state = loader();
    std::lock_guard<std::mutex> guard(state.lock);
    // An unbalanced call finds nothing to unload rather than taking the count below zero.
    if (state.users == 0 || state.users-- != 1)
        return;
    // With two loads and two unloads, the first unload takes the count from 2 to 1 and returns;
    // the second takes it from 1 to 0 and unloads. A failed unload is logged, and its SID is still
    // dropped from the list.
    for (const std::wstring& sid : state.loaded)
        if (const LSTATUS error = RegUnLoadKeyW(HKEY_USERS, sid.c_str()))
            QUARNEL_LOG_ERROR(Tarsel::g_libraryLog)
                << "Unable to unload temp reg hive " << Quarnel::toUtf8(sid) << ": " << error;
    state.loaded.clear();
}

std::wstring ReadRegistryString(const std::wstring& keyPath, const std::wstring& name) {
    Tarsel::RegistryKey key(keyPath);
    DWORD type = 0;
    std::wstring text;
    std::vector<uint8_t> bytes;
    if (!key.query(name, type, text, bytes))
        return {};
    return type == REG_EXPAND_SZ ? Tarsel::ExpandEnvironmentText(text) : text;
}

bool WriteRegistryString(const std::wstring& keyPath, const std::wstring& name, const std::wstring& text) {
    Tarsel::RegistryKey key(keyPath);
    return key.exists() && key.setString(name, text);
}
