#pragma once
// Every user's registry hive under HKEY_USERS\<SID> while code that scans the machine needs it, and the
// string values of keys named by their full paths.
//
// Users are the accounts of the password database; a user's SID is S-1-22-1-<uid>, and the hive is the
// user's settings file, <home>/.config/UlvoOxbrae/HKEY_CURRENT_USER.db. The running user's own hive is open
// as HKEY_CURRENT_USER already and is left to it.

#include <functional>
#include <string>
#include <vector>

struct UserProfile {
    std::wstring sid;     // as text
    std::wstring folder;  // the profile (home) folder
};
typedef std::function<std::vector<UserProfile>()> ProfileSource;

std::vector<UserProfile> passwordDatabaseProfiles();
// The hive file of a profile folder.
std::wstring profileHivePath(const std::wstring& folder);

// One more user of the hives; the first loads every profile's hive that is not loaded yet.
void LoadUserHives(const ProfileSource& profiles = passwordDatabaseProfiles);
// One user less; the last unloads the hives the first one loaded (and only those).
void UnloadUserHives();

// The value's text (an expandable string expanded); empty when the key or the value is missing.
std::wstring ReadRegistryString(const std::wstring& keyPath, const std::wstring& name);
// False when the key does not exist (it is not created) or the write fails.
bool WriteRegistryString(const std::wstring& keyPath, const std::wstring& name, const std::wstring& text);
