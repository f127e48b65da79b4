/*
 * Implements the file-system and clock interfaces with Windows calls. Paths over the short limit
 * are put into the long form before the attribute, delete, move and listing calls, and failures
 * throw with the caller's path in the message. The system-error exception reads the last error
 * when it is built, so each such throw comes straight after its failing call. One recursive walk
 * serves both traverse and getDirSize, and the traverser decides for each entry whether to
 * descend, skip or stop.
 */
#include "libtarsel/system_wrapper.h"

#include <ctime>

#include <boost/regex.hpp>

#include "libtarsel/string_utils.h"
#include "libtarsel/ulvo_exception.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "platform/volume.h"

namespace Tarsel {
namespace {

// Windows' file calls need the long form beyond this length.
constexpr size_t kShortPathLimit = 255;

// Returns a copy, so the caller's path stays as given: a 300-character path is converted, and a
// 40-character one passes through unchanged.
std::wstring usable(const std::wstring& path) {
    std::wstring result = path;
    if (result.size() > kShortPathLimit) ToLongPathForm(result);
    return result;
}

// False only when the traverser stopped the walk or the start cannot be listed.
bool walk(const std::wstring& folder, DirTraverser& traverser, bool start) {
    std::vector<Platform::FolderEntry> entries;
    // If the start folder cannot be listed, the walk fails outright. If a folder below it cannot
    // be listed, onOpenError is asked, and only Stop makes that a failure; the default Ignore
    // moves on to the next sibling.
    if (!Platform::listFolder(folder.c_str(), entries)) {
        return !start && traverser.onOpenError(folder) != DirTraverser::Stop;
    }
    for (const Platform::FolderEntry& entry : entries) {
        std::wstring path = folder + L"\\" + entry.name;
        // A link to a folder is not walked into: it could lead out of the tree or round in a loop.
        if (entry.folder && !entry.link) {
            // Continue recurses and Ignore skips the folder's contents. Stop, returned here or at
            // any depth below, returns false through every enclosing loop.
            DirTraverser::Result result = traverser.onDir(path);
            if (result == DirTraverser::Stop) return false;
            if (result == DirTraverser::Continue && !walk(path, traverser, false)) return false;
        } else if (traverser.onFile(path) == DirTraverser::Stop) {
            return false;
        }
    }
    return true;
}

}  // namespace

DirTraverser::Result DirTraverserSumSize::onFile(const std::wstring& path) {
    uint64_t size = 0;
    // An unreadable size is recorded instead of stopping the walk, so the total covers only the
    // files that could be read.
    if (GetFileSizeByPath(path, size))
        m_total += size;
    else
        m_unreadable.push_back(path);
    return Continue;
}

bool SystemWrapper::fileExists(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(usable(path).c_str());
    // A missing path and an inaccessible path both give INVALID_FILE_ATTRIBUTES. A folder counts
    // as not existing here, and dirExists is the mirror of this test.
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool SystemWrapper::dirExists(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(usable(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void SystemWrapper::deleteFile(const std::wstring& path) {
    if (path.empty() || !fileExists(path)) return;
    std::wstring target = usable(path);
    // Attributes are reset to normal first because DeleteFileW refuses read-only files.
    if (!SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL))
        throw UlvoSysErrorException(L"Unable set file attributes in order to delete file %s", path);
    if (!DeleteFileW(target.c_str())) throw UlvoSysErrorException(L"Unable to delete file %s", path);
}

void SystemWrapper::moveFile(const std::wstring& source, const std::wstring& destination) {
    // MoveFileW fails when the destination exists. The guard is built before the move, and its
    // aside path is looked at only once the move has succeeded.
    FileReplaceGuard guard(destination);
    if (!MoveFileW(usable(source).c_str(), usable(destination).c_str()))
        throw UlvoSysErrorException(L"Unable to move file from %s to %s", source, destination);
    const std::wstring& aside = guard.movedAsidePath();
    if (!aside.empty()) {
        SetFileAttributesW(aside.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (!DeleteFileW(aside.c_str())) throw UlvoSysErrorException(L"Unable to delete file %s", aside);
    }
}

uint64_t SystemWrapper::getFileSize(const std::wstring& path) {
    uint64_t size = 0;
    if (!GetFileSizeByPath(path, size)) throw UlvoSysErrorException(L"Unable to get file size for %s", path);
    return size;
}

int64_t SystemWrapper::getDirSize(const std::wstring& folder, std::vector<std::wstring>* unreadable) {
    // Returns -1 both for a missing folder and for one that cannot be listed. The summing
    // traverser never stops the walk, so traverse fails only at the start folder.
    if (!dirExists(folder)) return -1;
    DirTraverserSumSize sum;
    if (!traverse(folder, sum)) return -1;
    if (unreadable) *unreadable = sum.unreadable();
    return static_cast<int64_t>(sum.total());
}

uint64_t SystemWrapper::getFreeDiskSpace(const std::wstring& path) {
    ULARGE_INTEGER available, total, free;
    if (!GetDiskFreeSpaceExW(path.c_str(), &available, &total, &free))
        throw UlvoException(L"Unable to get disk space usage for %s", path);
    return free.QuadPart;
}

void SystemWrapper::createDirectory(const std::wstring& path) {
    std::wstring folder = path;
    DWORD error = LongMkDir(folder);
    if (error != 0) throw UlvoException(L"Error creating directory %s, LongMkDir returned %d.", path, error);
}

void SystemWrapper::removeDirectory(const std::wstring& folder, const RemovalCallback& callback) {
    std::wstring path = folder;
    // One trailing backslash is dropped. A path that was only a backslash becomes empty, and
    // nothing is removed. The long form is then applied whatever the length.
    if (!path.empty() && path.back() == L'\\') path.pop_back();
    if (path.empty()) return;
    ToLongPathForm(path);
    removeDirectoryTree(path, callback);
}

std::vector<std::wstring> SystemWrapper::listFiles(const std::wstring& folder, const std::wstring& pattern) {
    std::vector<std::wstring> names;
    boost::wregex expression;
    try {
        // An invalid pattern gives an empty list instead of an exception, as a folder that cannot
        // be listed does. regex_match needs the whole name to match: "log[0-9]+[.]txt" takes
        // "log1.txt" but not "old_log1.txt".
        expression.assign(pattern, boost::regex::extended);
    } catch (const boost::regex_error&) {
        return names;
    }
    std::vector<Platform::FolderEntry> entries;
    if (!Platform::listFolder(usable(folder).c_str(), entries)) return names;
    for (const Platform::FolderEntry& entry : entries) {
        if (!entry.folder && boost::regex_match(entry.name, expression)) names.push_back(entry.name);
    }
    return names;
}

bool SystemWrapper::traverse(const std::wstring& folder, DirTraverser& traverser) {
    return walk(folder, traverser, true);
}

std::wstring SystemWrapper::formatNow(const std::wstring& format) {
    std::time_t now = std::time(nullptr);
    std::tm local;
    localtime_r(&now, &local);
    wchar_t buffer[512];
    // wcsftime returns the count without the terminating null, and 0 when the result would not fit
    // in 512 characters, which gives an empty string.
    size_t length = std::wcsftime(buffer, sizeof buffer / sizeof buffer[0], format.c_str(), &local);
    return std::wstring(buffer, length);
}

}  // namespace Tarsel
