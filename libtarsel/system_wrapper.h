#pragma once
// The library reaches the file system and the clock through these interfaces, so that its code can be
// given another implementation. Failures throw UlvoException or UlvoSysErrorException by value.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libtarsel/file_utils.h"

namespace Tarsel {

// Walks a folder tree: called for every file and folder below the start, hidden ones included.
class DirTraverser {
public:
    enum Result { Continue, Ignore, Stop };
    virtual ~DirTraverser() = default;
    virtual Result onFile(const std::wstring& path) = 0;
    // Ignore skips the folder's contents.
    virtual Result onDir(const std::wstring& path) = 0;
    // A folder below the start that cannot be listed; Stop ends the walk as a failure.
    virtual Result onOpenError(const std::wstring&) { return Ignore; }
};

// Sums the sizes of the files it visits and lists those whose size cannot be read.
class DirTraverserSumSize : public DirTraverser {
public:
    Result onFile(const std::wstring& path) override;
    Result onDir(const std::wstring&) override { return Continue; }

    uint64_t total() const { return m_total; }
    const std::vector<std::wstring>& unreadable() const { return m_unreadable; }

private:
    uint64_t m_total = 0;
    std::vector<std::wstring> m_unreadable;
};

class IFileSystem {
public:
    virtual ~IFileSystem() = default;
    virtual bool fileExists(const std::wstring& path) = 0;
    virtual bool dirExists(const std::wstring& path) = 0;
    virtual void deleteFile(const std::wstring& path) = 0;
    virtual void moveFile(const std::wstring& source, const std::wstring& destination) = 0;
    virtual uint64_t getFileSize(const std::wstring& path) = 0;
    // -1 when the folder cannot be walked.
    virtual int64_t getDirSize(const std::wstring& folder, std::vector<std::wstring>* unreadable) = 0;
    virtual uint64_t getFreeDiskSpace(const std::wstring& path) = 0;
    virtual void createDirectory(const std::wstring& path) = 0;
    virtual void removeDirectory(const std::wstring& folder, const RemovalCallback& callback) = 0;
    // Names of the files directly in the folder that match the POSIX extended expression as a whole.
    virtual std::vector<std::wstring> listFiles(const std::wstring& folder, const std::wstring& pattern) = 0;
    // False when the folder cannot be listed or the traverser stopped the walk.
    virtual bool traverse(const std::wstring& folder, DirTraverser& traverser) = 0;
};

class IClock {
public:
    virtual ~IClock() = default;
    // The local time with strftime's format.
    virtual std::wstring formatNow(const std::wstring& format) = 0;
};

class ISystemWrapper : public IFileSystem, public IClock {};

class SystemWrapper : public ISystemWrapper {
public:
    bool fileExists(const std::wstring& path) override;
    bool dirExists(const std::wstring& path) override;
    void deleteFile(const std::wstring& path) override;
    void moveFile(const std::wstring& source, const std::wstring& destination) override;
    uint64_t getFileSize(const std::wstring& path) override;
    int64_t getDirSize(const std::wstring& folder, std::vector<std::wstring>* unreadable) override;
    uint64_t getFreeDiskSpace(const std::wstring& path) override;
    void createDirectory(const std::wstring& path) override;
    void removeDirectory(const std::wstring& folder, const RemovalCallback& callback) override;
    std::vector<std::wstring> listFiles(const std::wstring& folder, const std::wstring& pattern) override;
    bool traverse(const std::wstring& folder, DirTraverser& traverser) override;
    std::wstring formatNow(const std::wstring& format) override;
};

}  // namespace Tarsel
