/*
 * Provides waits, folder removal, file replacement and CRC-32C checksums for the library.
 * interruptibleSleep and removeDirectoryTree look up the calling LibraryThread, so a stop request
 * ends them early. FileReplaceGuard renames the old file aside in its constructor and moves it
 * back in restore, which the destructor also calls.
 */
#include "libtarsel/file_utils.h"

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "libtarsel/library_thread.h"
#include "libtarsel/string_utils.h"
#include "libtarsel/ulvo_exception.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_names.h"

namespace Tarsel {

bool interruptibleSleep(unsigned milliseconds) {
    LibraryThread* thread = LibraryThread::current();
    // A thread the library did not start cannot be stopped, so it sleeps the full time and reports
    // that it did.
    if (!thread) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return true;
    }
    return !thread->waitForStop(milliseconds);
}

void removeDirectoryTree(const std::wstring& folder, const RemovalCallback& callback) {
    // Removal failures are silent: an entry that stays is simply not reported, and the final
    // folder removal then fails too.
    if (folder.empty()) return;
    auto removeFolder = [&] {
        if (RemoveDirectoryW(folder.c_str()) && callback) callback(folder);
    };
    std::vector<Platform::FolderEntry> entries;
    // A folder that cannot be listed (a link to one among them: listing does not follow it) is removed
    // alone, which fails for anything but an empty folder.
    if (!Platform::listFolder(folder.c_str(), entries)) {
        removeFolder();
        return;
    }
    for (const Platform::FolderEntry& entry : entries) {
        if (ShouldThreadStop()) return;
        std::wstring path = folder + L"\\" + entry.name;
        if (entry.folder && !entry.link) {
            removeDirectoryTree(path, callback);
        } else if (DeleteFileW(path.c_str()) && callback) {
            callback(path);
        }
    }
    removeFolder();
}

FileReplaceGuard::FileReplaceGuard(const std::wstring& path) : m_path(path), m_attributes(INVALID_FILE_ATTRIBUTES) {
    std::wstring longPath = path;
    ToLongPathForm(longPath);
    DWORD attributes = GetFileAttributesW(longPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // A missing file is no error: nothing is moved aside and restore does nothing.
        if (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) return;
        throw UlvoSysErrorException(L"Failed to get file attributes for %s", path);
    }
    size_t slash = path.find_last_of(L"\\/");
    // The aside name is a new GUID in the file's own folder, or in "." for a bare file name.
    std::wstring aside = (slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash)) + L"\\" +
                         NewGuidString();
    ToLongPathForm(aside);
    m_path = longPath;
    m_attributes = attributes;
    if (!SetFileAttributesW(longPath.c_str(), FILE_ATTRIBUTE_NORMAL))
        throw UlvoSysErrorException(L"Unable to set file attributes on %s", path);
    if (!MoveFileW(longPath.c_str(), aside.c_str())) {
        // The exception is built before SetFileAttributesW runs, because that call could replace
        // the thread's last error.
        UlvoSysErrorException failure(L"Unable to move file from %s to %s", longPath, aside);
        SetFileAttributesW(longPath.c_str(), m_attributes);
        throw failure;
    }
    m_movedAside = aside;
}

FileReplaceGuard::~FileReplaceGuard() {
    restore();
}

void FileReplaceGuard::restore() {
    // If no copy is left aside, for example because the caller deleted it after a successful
    // replacement, there is nothing to restore.
    if (m_movedAside.empty() || GetFileAttributesW(m_movedAside.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    // Whatever a failed replacement left at the path gives way to the original.
    if (GetFileAttributesW(m_path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        SetFileAttributesW(m_path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(m_path.c_str());
    }
    if (MoveFileW(m_movedAside.c_str(), m_path.c_str())) {
        SetFileAttributesW(m_path.c_str(), m_attributes);
        // Clearing the name makes a second restore, such as the destructor's after an explicit
        // call, do nothing. A failed move keeps the name for another try.
        m_movedAside.clear();
    }
}

namespace {

std::array<uint32_t, 256> makeCrc32cTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value >> 1) ^ ((value & 1) ? 0x82F63B78u : 0u);
        table[i] = value;
    }
    return table;
}

}  // namespace

void crc32cUpdate(uint32_t& value, const void* data, size_t length) {
    static const std::array<uint32_t, 256> table = makeCrc32cTable();
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // The running value is the whole state, so updating with "ab" and then "c" gives the same
    // result as "abc" at once.
    for (size_t i = 0; i < length; ++i)
        value = (value >> 8) ^ table[(value ^ bytes[i]) & 0xFF];
}

}  // namespace Tarsel
