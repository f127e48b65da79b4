/*
 * Gives Windows callers a temporary folder and freshly created temporary files on a POSIX system.
 * GetTempPathW reads TMPDIR and falls back to /tmp. GetTempFileNameW turns the caller's wide
 * folder and prefix into a native path and lets mkostemps create the file with a random
 * six-character part. It then rebuilds the returned name on top of the folder exactly as the
 * caller wrote it.
 */
#include "platform/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/path.h"

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
    const char* configured = std::getenv("TMPDIR");
    std::string folder = configured && *configured == '/' ? configured : "/tmp";
    if (folder.back() != '/') folder += '/';
    std::wstring wide;
    if (!Platform::widePath(folder, wide)) return 0;
    // A size query or a too-small buffer gets the length plus the terminator: for "/tmp/" a
    // 5-character buffer returns 6, while a 6-character one receives the text and returns 5.
    if (!buffer || bufferLength < wide.size() + 1) return static_cast<DWORD>(wide.size() + 1);
    std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
    return static_cast<DWORD>(wide.size());
}

UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName) {
    if (!pathName || !tempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (unique != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    const std::wstring givenFolder(pathName);
    const std::wstring prefix(prefixString ? prefixString : L"");
    if (prefix.find_first_of(L"/\\") != std::wstring::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string folder, name;
    if (!Platform::nativePath(givenFolder.c_str(), folder) || !Platform::narrowPath(prefix, name)) return 0;

    // An empty folder is the current one, as on Windows.
    std::string path = folder.empty() ? std::string(".") : folder;
    if (path.back() != '/') path += '/';
    path += name + "XXXXXX.tmp";
    // The suffix length 4 keeps ".tmp" fixed while the six X's before it are replaced in place.
    // The descriptor is needed only to create the file, so it is closed at once.
    int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : Platform::win32ErrorFromErrno(errno));
        return 0;
    }
    ::close(fd);

    // Hand back the name in the caller's own form, so that a Windows path stays one.
    const std::string chosen = path.substr(path.size() - (name.size() + 10));
    std::wstring wideName;
    Platform::widePath(chosen, wideName);
    std::wstring result = givenFolder;
    if (!result.empty() && result.back() != L'\\' && result.back() != L'/')
        result += givenFolder.find(L'\\') != std::wstring::npos ? L'\\' : L'/';
    result += wideName;
    // The file already exists at this point, so a name too long for the caller's buffer must
    // remove it before failing.
    if (result.size() + 1 > MAX_PATH) {
        ::unlink(path.c_str());
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    std::wmemcpy(tempFileName, result.c_str(), result.size() + 1);
    // The value Windows returns is the name's unique number; any non-zero value tells success here.
    UINT number = 0;
    for (char c : path.substr(path.size() - 10, 6)) number = number * 31 + static_cast<unsigned char>(c);
    return number ? number : 1;
}
