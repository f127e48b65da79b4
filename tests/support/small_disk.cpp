/*
 * Caps how much can be written under a folder, by mounting a tmpfs of the given size there or,
 * when mount fails, by lowering this process's file-size limit; the destructor undoes whichever of
 * the two was done.
 */
#include "support/small_disk.h"

#include <sys/mount.h>
#include <sys/stat.h>

namespace TestPeers {

SmallDisk::SmallDisk(const std::string& path, size_t bytes) : m_path(path) {
    mkdir(path.c_str(), 0700);
    const std::string options = "size=" + std::to_string(bytes);
    // The size goes in bytes: the default 16 * 1024 gives "size=16384".
    m_mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!m_mounted) {
        // SIGXFSZ is ignored so a write past the limit fails with EFBIG instead of killing the
        // test process.
        getrlimit(RLIMIT_FSIZE, &m_savedLimit);
        rlimit limit = m_savedLimit;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
        m_savedSignal = signal(SIGXFSZ, SIG_IGN);
    }
}

SmallDisk::~SmallDisk() {
    if (m_mounted) {
        // MNT_DETACH unmounts even while files there are still open.
        umount2(m_path.c_str(), MNT_DETACH);
    } else {
        setrlimit(RLIMIT_FSIZE, &m_savedLimit);
        signal(SIGXFSZ, m_savedSignal);
    }
}

// Follows the header's pairing: 112 for a full tmpfs, 223 for the file-size limit.
DWORD SmallDisk::fullError() const { return m_mounted ? 112 : 223; }

}  // namespace TestPeers
