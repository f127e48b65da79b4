#pragma once
// Operations on the names of files and folders: renaming, deleting, removing folders, changing the
// attributes this platform keeps, and listing a folder. Paths are taken as platform/path.h describes.

#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/types.h"

// Renames a file or folder; an existing destination fails with ERROR_ALREADY_EXISTS, as Windows does.
BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName);
// A folder fails with ERROR_ACCESS_DENIED; a symbolic link is removed itself, never its target.
BOOL DeleteFileW(LPCWSTR fileName);
// Only an empty folder (ERROR_DIR_NOT_EMPTY otherwise); a symbolic link is not a folder (ERROR_DIRECTORY).
BOOL RemoveDirectoryW(LPCWSTR pathName);
// FILE_ATTRIBUTE_READONLY takes the write permission away from everyone; without it the owner gets it
// back. Other attributes are accepted and not kept.
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes);

namespace Platform {

struct FolderEntry {
    std::wstring name;
    bool folder = false;  // a real folder: a symbolic link to one is not
    bool link = false;    // a symbolic link, whatever it points at
};

// The entries of a folder without "." and ".."; false with the last error set when it cannot be read
// (ERROR_PATH_NOT_FOUND when it is missing). A symbolic link is not listed through.
bool listFolder(LPCWSTR path, std::vector<FolderEntry>& entries);

}  // namespace Platform
