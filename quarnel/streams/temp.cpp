/*
 * Creates a temporary file with a unique name and opens it as a file stream. The constructor
 * splits the prefix into a folder and a name start. It asks the system to create the file, and if
 * the folder is missing it builds the folder one level at a time and tries once more. The stream
 * then opens the file that now exists, marked for deletion on close.
 */
#include "quarnel/streams/temp.h"

#include "platform/file.h"
#include "platform/path.h"
#include "platform/temp_file.h"
#include "quarnel/config.h"
#include "quarnel/exception.h"
#include "quarnel/log.h"
#include "quarnel/log_format.h"

namespace Quarnel {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:streams");

ConfigVar<std::string>::ptr g_tempDir =
    Config::lookup("quarnel.tempdir", std::string(), "Temporary directory (blank for system default)");

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

std::string narrow(const std::wstring& text) {
    std::string result;
    Platform::narrowPath(text, result);
    return result;
}

// Creates each missing level of the folder in turn.
bool createFolder(const std::wstring& folder) {
    // From the third character on: past a drive letter and its colon.
    for (size_t at = 2; at <= folder.size(); ++at) {
        if (at < folder.size() && !isSeparator(folder[at])) continue;
        const std::wstring level = folder.substr(0, at);
        if (!CreateDirectoryW(level.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            const DWORD error = GetLastError();
            QUARNEL_LOG_ERROR(g_log) << "Fail to create folder (" << narrow(folder)
                                     << "), LastError:" << Win32ErrorText{error};
            // The error is restored after logging, so the caller reads the creation failure and
            // not whatever the log call left.
            SetLastError(error);
            return false;
        }
    }
    return true;
}

}  // namespace

TempStream::TempStream(const std::string& prefixText, bool, IOManager*, Scheduler*) {
    std::wstring prefix;
    if (!Platform::widePath(prefixText, prefix))
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "MultiByteToWideChar");
    // A POSIX path is as absolute as a Windows one.
    const bool absolute = (prefix.size() > 1 && (prefix[1] == L':' || prefix[1] == L'\\')) ||
                          (!prefix.empty() && isSeparator(prefix[0]));
    std::wstring folder;
    if (!absolute) {
        Platform::widePath(g_tempDir->val(), folder);
        if (folder.empty()) {
            wchar_t buffer[MAX_PATH];
            folder = GetTempPathW(MAX_PATH, buffer) ? std::wstring(buffer) : std::wstring(L".");
        }
    }
    const size_t separator = prefix.find_last_of(L"\\/");
    // Any prefix with a separator takes its folder from the prefix, whatever was chosen above:
    // "C:\dir\pre" gives folder "C:\dir" and name start "pre".
    if (separator != std::wstring::npos) {
        folder = prefix.substr(0, separator);
        prefix.erase(0, separator + 1);
    }

    wchar_t name[MAX_PATH];
    // A unique number of 0 makes the system pick a free name and create the file, which is why
    // init later opens it with OPEN_EXISTING.
    if (!GetTempFileNameW(folder.c_str(), prefix.c_str(), 0, name)) {
        DWORD error = GetLastError();
        bool made = false;
        // The retry happens only when the folder itself is missing and could be made. Otherwise
        // the first failure's error is reported.
        if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES &&
            (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) &&
            createFolder(folder)) {
            QUARNEL_LOG_INFO(g_log) << "try one more time of GetTempFileNameW";
            made = GetTempFileNameW(folder.c_str(), prefix.c_str(), 0, name) != 0;
            if (!made) error = GetLastError();
        }
        if (!made) {
            QUARNEL_LOG_ERROR(g_log) << "GetTempFileNameW(" << narrow(folder) << "," << narrow(prefix)
                                     << ") fails with LastError:" << Win32ErrorText{error};
            QUARNEL_THROW_FROM_ERROR(error, "GetTempFileNameW");
        }
    }
    init(std::wstring(name), READWRITE, OPEN_EXISTING | DELETE_ON_CLOSE);
}

}  // namespace Quarnel
