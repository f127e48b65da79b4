#pragma once
// A folder where files can hold only a few kilobytes, for tests of full disks: a small tmpfs mounted there
// when this process may mount one, else a file-size limit on the whole process while the object lives
// (writes past it then fail with EFBIG, ERROR_FILE_TOO_LARGE, instead of ENOSPC, ERROR_DISK_FULL).

#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "platform/types.h"

namespace TestPeers {

class SmallDisk {
public:
    explicit SmallDisk(const std::string& path, size_t bytes = 16 * 1024);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return m_mounted; }
    // The Windows error a write into a full file here fails with.
    DWORD fullError() const;

private:
    std::string m_path;
    bool m_mounted = false;
    rlimit m_savedLimit{};
    sighandler_t m_savedSignal = SIG_DFL;
};

}  // namespace TestPeers
