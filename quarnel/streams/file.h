#pragma once
// A file opened by path with CreateFileW, shared for reading, writing and deleting, for synchronous I/O.
// Paths may be POSIX paths or Windows paths from a backed-up machine (platform/path.h). A failed open
// throws the exception of its Windows error with the path attached (boost::errinfo_file_name).

#include <cstdint>
#include <string>

#include "quarnel/streams/handle.h"

namespace Quarnel {

class FileStream : public HandleStream {
public:
    enum AccessFlags { READ = 1, WRITE = 2, READWRITE = 3, APPEND = 6 };
    // The creation disposition in the low bits, optionally with DELETE_ON_CLOSE.
    enum CreateFlags : uint32_t {
        CREATE_NEW = 1,
        CREATE_ALWAYS = 2,
        OPEN_EXISTING = 3,
        OPEN_ALWAYS = 4,
        TRUNCATE_EXISTING = 5,
        DELETE_ON_CLOSE = 0x80000000
    };

    FileStream() = default;
    FileStream(const std::wstring& path, AccessFlags access, CreateFlags createFlags);
    FileStream(const std::string& path, AccessFlags access, CreateFlags createFlags);

    // Opens the file; the I/O manager and scheduler are not used (every file is opened for synchronous
    // I/O).
    void init(const std::string& path, AccessFlags access, CreateFlags createFlags,
              IOManager* ioManager = nullptr, Scheduler* scheduler = nullptr);
    void init(const std::wstring& path, AccessFlags access, CreateFlags createFlags,
              IOManager* ioManager = nullptr, Scheduler* scheduler = nullptr);

    // The path as given (UTF-8).
    std::string path() const { return path_; }

    bool supportsRead() override { return readable_; }
    bool supportsWrite() override { return writable_; }
    bool supportsSeek() override { return seekable_ && HandleStream::supportsSeek(); }

private:
    bool readable_ = false;
    bool writable_ = false;
    bool seekable_ = false;
    std::string path_;
};

inline FileStream::CreateFlags operator|(FileStream::CreateFlags a, FileStream::CreateFlags b) {
    return static_cast<FileStream::CreateFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

}  // namespace Quarnel
