#pragma once
// Turns the mount table's changes into the device-change messages a window expects: while it lives, a
// thread of its own waits for the kernel to flag the mount table as changed (POLLPRI), compares the mount
// points with those seen before and posts WM_DEVICECHANGE to the target window, DBT_DEVICEARRIVAL when a
// volume was mounted and DBT_DEVICEREMOVECOMPLETE when one went, each with a volume's broadcast record.

#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/user32/types.h"

namespace Ulvo {

class DeviceChangeWatcher {
public:
    explicit DeviceChangeWatcher(HWND target, std::string mountTable = "/proc/self/mountinfo");
    // Stops the thread and waits for it.
    ~DeviceChangeWatcher();
    DeviceChangeWatcher(const DeviceChangeWatcher&) = delete;
    DeviceChangeWatcher& operator=(const DeviceChangeWatcher&) = delete;

    // Reads the mount table again and posts what changed since the last reading (the thread calls it when
    // the kernel reports a change; a mount table the kernel does not flag, such as a test's, is checked
    // by calling it).
    void check();

private:
    std::set<std::string> readMountPoints() const;
    void run();

    const HWND m_target;
    const std::string m_mountTable;
    std::mutex m_lock;  // the reading of the thread and a caller's
    std::set<std::string> m_mounted;
    int m_stopEvent = -1;
    std::thread m_thread;
};

}  // namespace Ulvo
