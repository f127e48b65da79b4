#pragma once
// File, wait and checksum services of the library: a sleep a stopping thread cuts short, removal of a
// folder tree with a report of each removal, a guard that keeps a file's old version while it is being
// replaced, and the CRC-32C update step.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/types.h"

namespace Tarsel {

// True when the whole time passed; false when the calling library thread was asked to stop.
bool interruptibleSleep(unsigned milliseconds);

typedef std::function<void(const std::wstring& path)> RemovalCallback;
// Deletes the folder with everything in it, bottom-up, and reports each file and folder that was really
// removed. A symbolic link inside is removed as a link: its target is never entered. A stop request of the
// calling library thread ends the walk and leaves the folder.
void removeDirectoryTree(const std::wstring& folder, const RemovalCallback& callback);

// Moves an existing file aside while it is being replaced; `restore` (and the destructor) puts it back,
// with its attributes, unless the caller deleted the moved-aside copy after the replacement succeeded.
class FileReplaceGuard {
public:
    // Throws UlvoSysErrorException when the file cannot be moved aside; the file is then left as it was.
    explicit FileReplaceGuard(const std::wstring& path);
    FileReplaceGuard(const FileReplaceGuard&) = delete;
    FileReplaceGuard& operator=(const FileReplaceGuard&) = delete;
    ~FileReplaceGuard();

    // Errors are ignored: it runs on failure paths.
    void restore();
    // Empty when nothing was moved aside.
    const std::wstring& movedAsidePath() const { return m_movedAside; }
    DWORD savedAttributes() const { return m_attributes; }

private:
    std::wstring m_path;
    DWORD m_attributes;
    std::wstring m_movedAside;
};

// One step of the reflected CRC-32C (polynomial 0x82F63B78); the initial value and the final inversion are
// the caller's.
void crc32cUpdate(uint32_t& value, const void* data, size_t length);

}  // namespace Tarsel
