/*
 * Answers FindFirstFileW for one named path: after rejecting wildcards, trailing separators and
 * bare drive names, it converts the path with Platform::nativePath and asks stat about it. On
 * success it fills the attributes, the size and the last path component into findData. It returns
 * a handle to an empty FindSearch object, which exists only so that FindClose can check the
 * handle's kind before closing it. No enumeration state is kept, so a search handle never yields a
 * second entry.
 */
#include "platform/find_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/path.h"

namespace {

// Carries no data; its type alone marks a handle as coming from FindFirstFileW, which FindClose
// relies on.
class FindSearch : public Platform::KernelObject {};

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The path without its long-path prefix, whose '?' is no wildcard.
std::wstring withoutPrefix(const std::wstring& path) {
    // The prefix is matched only at position 0, so a "\\?\" later in the path is left in place.
    return path.rfind(L"\\\\?\\", 0) == 0 ? path.substr(4) : path;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
    if (fileName == nullptr || findData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::wstring path(fileName);
    const std::wstring rest = withoutPrefix(path);
    // The check runs on the path without its prefix, so "\\?\C:\a.txt" passes but "C:\a?.txt"
    // fails with ERROR_INVALID_NAME.
    if (rest.find_first_of(L"*?") != std::wstring::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // Rejects "", "dir\", "dir/" and a bare drive such as "C:" (also "\\?\C:") before any file
    // system access.
    if (path.empty() || isSeparator(path.back()) || (rest.size() == 2 && rest[1] == L':')) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string native;
    // nativePath is expected to have set the last error itself when it fails.
    if (!Platform::nativePath(fileName, native)) return INVALID_HANDLE_VALUE;
    struct stat info;
    if (::stat(native.c_str(), &info) != 0) {
        Platform::setLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    // The handle is made only after stat succeeds, so a failed lookup leaves no handle to close.
    HANDLE search = Platform::insertHandle(std::make_shared<FindSearch>());
    if (search == nullptr) return INVALID_HANDLE_VALUE;

    DWORD attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    // Only the owner's write bit is consulted, so a file writable by group or others alone is
    // still reported read-only.
    if (!(info.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
    // FILE_ATTRIBUTE_NORMAL stands in only when neither the directory nor the read-only bit
    // applies.
    findData->dwFileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    findData->nFileSizeHigh = DWORD(uint64_t(info.st_size) >> 32);
    findData->nFileSizeLow = DWORD(uint64_t(info.st_size));
    // Walks back to just after the last '\' or '/'; for "C:\dir\a.txt" start lands on 'a' and the
    // name is "a.txt".
    size_t start = path.size();
    while (start > 0 && !isSeparator(path[start - 1])) --start;
    // At most MAX_PATH - 1 characters are kept, leaving room for the terminator written below.
    std::wstring name = path.substr(start, MAX_PATH - 1);
    name.copy(findData->cFileName, name.size());
    findData->cFileName[name.size()] = L'\0';
    return search;
}

BOOL FindClose(HANDLE findFile) {
    // Refuses handles of any other kind, so CloseHandle is never reached for a file or event
    // handle passed here by mistake.
    if (!Platform::lookupHandleAs<FindSearch>(findFile)) return FALSE;
    return CloseHandle(findFile);
}
