#include "kivrel/restore/lib/FileSystemHelper.h"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/find_file.h"
#include "platform/volume.h"
#include "quarnel/log.h"
#include "quarnel/string.h"

namespace Ulvo {
namespace {

Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:filesystemhelper");

const std::wstring kLongPrefix = L"\\\\?\\";
const std::wstring kLongUncPrefix = L"\\\\?\\UNC\\";

bool startsWith(const std::wstring& text, const std::wstring& prefix) { return text.rfind(prefix, 0) == 0; }

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Windows counts name lengths in UTF-16 units; a character beyond the BMP takes two.
size_t utf16Length(const std::wstring& text, size_t from, size_t to) {
    size_t length = 0;
    for (size_t i = from; i < to && i < text.size(); ++i) length += uint32_t(text[i]) > 0xFFFF ? 2 : 1;
    return length;
}

size_t findSeparator(const std::wstring& text, size_t from) {
    while (from < text.size() && !isSeparator(text[from])) ++from;
    return from < text.size() ? from : std::wstring::npos;
}

bool searchAttributes(const std::wstring& path, DWORD& attributes) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(path.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    attributes = data.dwFileAttributes;
    return true;
}

template <class E>
[[noreturn]] void throwCreateFailure(const E& e, DWORD error) {
    QUARNEL_THROW(e << Quarnel::errinfo_lasterror(error) << boost::errinfo_api_function("CreateDirectoryW"));
}

}  // namespace

bool FileSystemHelper::isDirectory(const std::wstring& path) {
    DWORD attributes;
    return searchAttributes(path, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool FileSystemHelper::isFile(const std::wstring& path) {
    DWORD attributes;
    return searchAttributes(path, attributes) && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void FileSystemHelper::createDirectoryPart(const std::wstring& folder) {
    if (folder.size() == 2 && folder[1] == L':') return;
    if (folder.size() == 6 && startsWith(folder, kLongPrefix)) return;
    if (isDirectory(folder)) return;
    if (CreateDirectoryW(folder.c_str(), nullptr)) return;
    DWORD error = GetLastError();
    switch (error) {
        case ERROR_SUCCESS:
            return;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: {
            // Another thread may have made it just now; a file of that name is no folder, and counting it
            // as one would send every file meant for the folder to a path that cannot hold it.
            DWORD attributes = GetFileAttributesW(folder.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
            break;
        }
        case ERROR_PATH_NOT_FOUND:
            throwCreateFailure(BadPathException(), error);
        case ERROR_ACCESS_DENIED:
            throwCreateFailure(Quarnel::AccessDeniedException(), error);
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE:
            throwCreateFailure(PathTooLongException(), error);
    }
    QUARNEL_LOG_ERROR(g_log) << " error creating directory " << Quarnel::toUtf8(folder);
    QUARNEL_THROW_FROM_ERROR(error, "CreateDirectoryW");
}

void FileSystemHelper::createDirectory(const std::wstring& path) {
    size_t start = 0;
    if (startsWith(path, kLongUncPrefix)) {
        // Server and share are never created.
        size_t server = path.find(L'\\', kLongUncPrefix.size());
        if (server == std::wstring::npos) return;
        size_t share = path.find(L'\\', server + 1);
        if (share == std::wstring::npos) return;
        start = share + 1;
    } else if (startsWith(path, kLongPrefix)) {
        start = kLongPrefix.size();
    }
    // A POSIX path of this machine, also behind the long-path prefix the models give every destination: its
    // root always exists.
    if (start < path.size() && path[start] == L'/') ++start;
    for (;;) {
        size_t separator = findSeparator(path, start);
        if (separator == std::wstring::npos || separator <= start) break;
        if (utf16Length(path, start, separator) > kMaxComponent)
            throwCreateFailure(PathTooLongException(), ERROR_FILENAME_EXCED_RANGE);
        createDirectoryPart(path.substr(0, separator));
        start = separator + 1;
        while (start < path.size() && isSeparator(path[start])) ++start;
    }
    if (utf16Length(path, start, path.size()) > kMaxComponent)
        throwCreateFailure(PathTooLongException(), ERROR_FILENAME_EXCED_RANGE);
    createDirectoryPart(path);
}

std::wstring FileSystemHelper::getRootPath(const std::wstring& path) {
    if (startsWith(path, L"/")) return L"/";
    size_t skipped;
    if (startsWith(path, kLongUncPrefix)) {
        skipped = kLongUncPrefix.size();
    } else if (startsWith(path, kLongPrefix)) {
        size_t backslash = path.find(L'\\', kLongPrefix.size());
        return backslash == std::wstring::npos ? path.substr(kLongPrefix.size())
                                               : path.substr(kLongPrefix.size(), backslash + 1 - kLongPrefix.size());
    } else if (startsWith(path, L"\\\\")) {
        skipped = 2;
    } else {
        size_t backslash = path.find(L'\\');
        return backslash == std::wstring::npos ? path : path.substr(0, backslash + 1);
    }
    size_t server = path.find(L'\\', skipped);
    if (server == std::wstring::npos) return path.substr(skipped);
    size_t share = path.find(L'\\', server + 1);
    if (share == std::wstring::npos) return L"\\\\" + path.substr(skipped);
    return L"\\\\" + path.substr(skipped, share + 1 - skipped);
}

std::wstring FileSystemHelper::rebasePath(const std::wstring& source, const std::wstring& destination,
                                          const std::wstring& sourceRoot) {
    size_t at = sourceRoot.size();
    if (destination.empty()) {
        if (at > source.size()) throw std::out_of_range("rebasePath: source shorter than its root");
        return source.substr(at);
    }
    size_t skipped = 0;
    while (at < source.size() && source[at] == L'\\') {
        ++at;
        ++skipped;
    }
    if (at >= source.size()) throw std::out_of_range("rebasePath: nothing follows the source root");
    if (skipped == 2) {
        at = source.find(L'\\', at);  // drop the server name, keep the share
        if (at == std::wstring::npos) throw std::out_of_range("rebasePath: network path without a share");
    }
    size_t colon = source.find(L':', at);
    if (colon != std::wstring::npos) at = colon + 1;
    std::wstring result = destination;
    if (result.back() != L'\\') {
        if (at >= source.size()) throw std::out_of_range("rebasePath: nothing follows the drive");
        if (source[at] != L'\\') result += L'\\';
    }
    return result + source.substr(at);
}

std::map<std::wstring, ULONGLONG> FileSystemHelper::getFixedDrives() {
    std::map<std::wstring, ULONGLONG> drives;
    DWORD mask = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        if (!(mask & (1u << i))) continue;
        std::wstring root = {wchar_t(L'A' + i), L':', L'\\'};
        if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) continue;
        ULARGE_INTEGER available;
        available.QuadPart = 0;
        if (!GetDiskFreeSpaceExW(root.c_str(), &available, nullptr, nullptr)) available.QuadPart = 0;
        drives[root] = available.QuadPart;
    }
    return drives;
}

std::wstring FileSystemHelper::normalizePath(const std::wstring& path) {
    std::wstring prefix, rest = path;
    if (startsWith(path, kLongPrefix)) {
        prefix = kLongPrefix;
        rest = path.substr(kLongPrefix.size());
    }
    size_t end = rest.size();
    while (end > 0 && (isSeparator(rest[end - 1]) || rest[end - 1] == L'\r' || rest[end - 1] == L'\n')) --end;
    if (end < rest.size()) {
        rest.erase(end);
        if (rest.size() == 2 && rest[1] == L':') rest += L'\\';
        if (rest.empty()) rest = L"\\";
    }
    std::wstring joined;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (isSeparator(rest[i])) {
            if (i == 0 || !isSeparator(rest[i - 1])) joined += L'\\';
        } else {
            joined += rest[i];
        }
    }
    return prefix + joined;
}

// The parent of an absolute POSIX path, in POSIX form: "/" is its own parent.
static std::wstring posixParent(const std::wstring& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == L'/') --end;
    while (end > 0 && path[end - 1] != L'/') --end;
    while (end > 1 && path[end - 1] == L'/') --end;
    return path.substr(0, std::max<size_t>(end, 1));
}

std::wstring FileSystemHelper::getVolumePath(const std::wstring& path) {
    std::wstring local = startsWith(path, kLongPrefix) ? path.substr(kLongPrefix.size()) : path;
    if (!startsWith(local, L"/")) return getRootPath(path);
    std::string folder = Quarnel::toUtf8(local);
    struct stat info;
    while (folder.size() > 1 && ::stat(folder.c_str(), &info) != 0) folder.erase(folder.find_last_of('/'));
    if (folder.size() <= 1 || ::stat(folder.c_str(), &info) != 0) return L"/";
    // Up while the parent is on the same device: the last folder reached is the mount point.
    for (;;) {
        std::string parent = folder.substr(0, std::max<size_t>(folder.find_last_of('/'), 1));
        struct stat above;
        if (parent == folder || ::stat(parent.c_str(), &above) != 0 || above.st_dev != info.st_dev) break;
        folder = parent;
    }
    return folder == "/" ? L"/" : Quarnel::toUtf16(folder) + L"/";
}

std::wstring FileSystemHelper::getParentPath(const std::wstring& path) {
    std::wstring prefix, rest = path;
    if (startsWith(path, kLongPrefix)) {
        prefix = kLongPrefix;
        rest = path.substr(kLongPrefix.size());
    }
    // A path of this machine keeps its form: in backslashes it would read as a path without a drive, which
    // createDirectory cannot walk.
    if (startsWith(rest, L"/") && rest.find(L'\\') == std::wstring::npos) return prefix + posixParent(rest);
    rest = normalizePath(rest);
    size_t end = rest.size();
    while (end > 0 && !isSeparator(rest[end - 1])) --end;
    std::wstring parent;
    if (end > 0) {
        while (end > 0 && isSeparator(rest[end - 1])) --end;
        parent = rest.substr(0, end);
    }
    if (parent.size() == 2 && parent[1] == L':') parent += L'\\';
    return prefix + parent;
}

}  // namespace Ulvo
