/*
 * Renames, deletes files and folders, sets the read-only attribute and lists a folder, using POSIX
 * calls on the path that nativePath produces. Each call converts its path first and returns FALSE
 * if that fails. errno failures go through setLastErrorFromErrno, except where a Windows-specific
 * code is expected.
 */
#include "platform/file_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/error.h"
#include "platform/path.h"

BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) {
    std::string from, to;
    if (!Platform::nativePath(existingFileName, from) || !Platform::nativePath(newFileName, to)) return FALSE;
    // renameat2 with RENAME_NOREPLACE refuses an existing destination without a window between test and move.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        // RENAME_NOREPLACE reports an existing destination as EEXIST.
        if (errno == EEXIST) {
            SetLastError(ERROR_ALREADY_EXISTS);
        } else {
            Platform::setLastErrorFromErrno(errno);
        }
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
    std::string path;
    if (!Platform::nativePath(fileName, path)) return FALSE;
    struct stat st;
    // lstat rather than stat, so a symbolic link to a folder is deleted as a link instead of being
    // refused as a folder.
    if (::lstat(path.c_str(), &st) != 0) {
        Platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::unlink(path.c_str()) != 0) {
        Platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
    std::string path;
    if (!Platform::nativePath(pathName, path)) return FALSE;
    struct stat st;
    // A symbolic link is judged by itself, so a link to a folder does not count as a folder here.
    if (::lstat(path.c_str(), &st) != 0) {
        Platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    if (::rmdir(path.c_str()) != 0) {
        // POSIX lets rmdir report a non-empty folder as either ENOTEMPTY or EEXIST.
        SetLastError(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : Platform::win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
    std::string path;
    if (!Platform::nativePath(fileName, path)) return FALSE;
    struct stat st;
    // stat follows links, so it is the link's target that gets changed.
    if (::stat(path.c_str(), &st) != 0) {
        Platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    // Keeps the permission bits along with the set-user, set-group and sticky bits; the file-type
    // bits are dropped before chmod.
    mode_t mode = st.st_mode & 07777;
    // Example: 0664 with READONLY becomes 0444; 0444 without it becomes 0644, which restores only
    // the owner's write bit.
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? mode_t(mode & ~0222) : mode_t(mode | S_IWUSR);
    if (::chmod(path.c_str(), mode) != 0) {
        Platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

namespace Platform {

bool listFolder(LPCWSTR path, std::vector<FolderEntry>& entries) {
    // Cleared first, so a failure returns an empty list.
    entries.clear();
    std::string folder;
    if (!nativePath(path, folder)) return false;
    // O_NOFOLLOW makes a symbolic link at the folder's path fail instead of being listed through.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // As listing "folder\*" does on Windows: a missing folder is a missing path.
        if (errno == ENOENT)
            SetLastError(ERROR_PATH_NOT_FOUND);
        else
            setLastErrorFromErrno(errno);
        return false;
    }
    // On success the DIR takes over the descriptor and closedir closes it; on failure the
    // descriptor is closed here.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        setLastErrorFromErrno(errno);
        ::close(fd);
        return false;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry item;
        if (!widePath(name, item.name)) continue;  // a name this program cannot speak of
        struct stat st;
        // fstatat relative to the open folder, with AT_SYMLINK_NOFOLLOW, describes the entry
        // itself; if it fails, folder and link stay false.
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            item.link = S_ISLNK(st.st_mode);
            item.folder = S_ISDIR(st.st_mode);
        }
        entries.push_back(std::move(item));
    }
    ::closedir(dir);
    return true;
}

}  // namespace Platform
