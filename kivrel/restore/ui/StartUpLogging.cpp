/*
 * Picks the log file at start-up and records it in the configuration variable "log.file", from
 * which the logger is expected to take it. setUpLogging tries the per-user folder under local
 * application data first, moving a leftover "-v1" folder into place. If any step there throws, or
 * the folder cannot be found, it falls back to privateFallbackLog under the temporary folder. The
 * fallback only accepts a folder and file whose ownership and permissions it has checked itself.
 */
#include "kivrel/restore/ui/StartUpLogging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "platform/path.h"
#include "platform/shell32/shell32.h"
#include "platform/temp_file.h"
#include "quarnel/config.h"
#include "quarnel/string.h"

namespace Ulvo {

namespace {

bool ownPrivateFolder(const std::string& folder) {
    // An existing folder is fine here; what matters is the lstat check that follows. For example,
    // a folder left with mode 0755 gives 0755 & 077 = 055, so it is refused. A symlink is also
    // refused, because lstat reports the link rather than its target.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

std::string localAppDataFolder() {
    PIDLIST_ABSOLUTE item = nullptr;
    // CSIDL_FLAG_CREATE makes the folder if it is missing. Any failure yields an empty string,
    // which makes setUpLogging skip straight to the temporary folder.
    if (!SUCCEEDED(SHGetSpecialFolderLocation(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, &item)) || !item) return std::string();
    wchar_t path[MAX_PATH];
    const BOOL found = SHGetPathFromIDListW(item, path);
    ILFree(item);
    std::string narrow;
    return found && Platform::narrowPath(path, narrow) ? narrow : std::string();
}

void setLogFile(const std::string& path) { Quarnel::Config::lookup<std::string>("log.file", "", "")->val(path); }

}  // namespace

std::string privateFallbackLog(const std::string& temporaryFolder) {
    std::string base = temporaryFolder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string folder = base + "/UlvoOxbrae-" + std::to_string(::geteuid());
    if (!ownPrivateFolder(folder)) return std::string();
    const std::string file = folder + "/UlvoOxbrae.log";
    // O_APPEND without O_TRUNC keeps an earlier log. O_NOFOLLOW refuses a link in place of the
    // file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return std::string();
    struct stat info {};
    // fstat checks the file actually opened, not whatever the path names later. Only the path is
    // returned, and the descriptor is closed.
    const bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
    ::close(fd);
    return usable ? file : std::string();
}

std::string setUpLogging() {
    const std::string appData = localAppDataFolder();
    if (appData.empty()) return std::string();
    try {
        const std::string name = Quarnel::toUtf8(ResourcesHelper::loadRegistryKeyName());
        const std::string folder = appData + "/" + name;
        const std::string old = folder + "-v1";
        struct stat info {};
        // The old folder is renamed only when it is a directory and the new name does not exist
        // yet, so an existing new folder is never overwritten.
        if (::lstat(old.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::lstat(folder.c_str(), &info) != 0)
            std::rename(old.c_str(), folder.c_str());
        ::mkdir(folder.c_str(), 0700);
        const std::string log = folder + "/" + name + ".log";
        setLogFile(log);
        // The folder is given as the default value, so it is only used when nothing else has set
        // the variable.
        Quarnel::Config::lookup<std::string>("zowk.settingspath", folder, "");
        return log;
    } catch (...) {
    }
    try {
        wchar_t temporary[MAX_PATH + 1];
        std::string narrow;
        const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
        // GetTempPathW returns the length without the terminator. A result above MAX_PATH is the
        // size it would need, so the path did not fit.
        if (length == 0 || length > MAX_PATH || !Platform::narrowPath(temporary, narrow)) return std::string();
        const std::string log = privateFallbackLog(narrow);
        if (!log.empty()) setLogFile(log);
        return log;
    } catch (...) {
        return std::string();
    }
}

}  // namespace Ulvo
