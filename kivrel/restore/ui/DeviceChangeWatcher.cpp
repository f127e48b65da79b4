/*
 * Watches the mount table for changes. The constructor reads a first set of mount points and
 * starts run on a thread if the eventfd could be created. run waits on the table (POLLPRI) and on
 * the eventfd, and calls check on each change. check compares the new mount points with m_mounted
 * under m_lock and posts at most one arrival and one removal message per reading. The destructor
 * writes to the eventfd to end the loop, then joins the thread.
 */
#include "kivrel/restore/ui/DeviceChangeWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kivrel/restore/lib/MediaRestoreDevice.h"
#include "platform/user32/dbt.h"
#include "platform/user32/message.h"

namespace Ulvo {

namespace {

// Every message carries this record; the receiver reads only its type.
const DEV_BROADCAST_VOLUME kVolumeRecord{sizeof(DEV_BROADCAST_VOLUME), DBT_DEVTYP_VOLUME, 0, 0, 0};

}  // namespace

DeviceChangeWatcher::DeviceChangeWatcher(HWND target, std::string mountTable)
    : m_target(target), m_mountTable(std::move(mountTable)), m_mounted(readMountPoints()),
      m_stopEvent(eventfd(0, EFD_CLOEXEC)) {
    // Without an eventfd no thread starts; calling check still works.
    if (m_stopEvent >= 0) m_thread = std::thread([this] { run(); });
}

DeviceChangeWatcher::~DeviceChangeWatcher() {
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        (void)!write(m_stopEvent, &one, sizeof one);
        m_thread.join();
    }
    if (m_stopEvent >= 0) close(m_stopEvent);
}

std::set<std::string> DeviceChangeWatcher::readMountPoints() const {
    std::set<std::string> points;
    std::ifstream table(m_mountTable);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The fifth field of a line is the mount point; a line with fewer fields is skipped, and
        // the set drops duplicate mount points.
        if (fields >> id >> parent >> device >> root >> point) points.insert(unescapeMountField(point));
    }
    return points;
}

void DeviceChangeWatcher::check() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::set<std::string> now = readMountPoints();
    // Both can be true in one reading, when one volume replaced another, and then both messages
    // are posted.
    const bool arrived = std::any_of(now.begin(), now.end(), [&](const std::string& p) { return !m_mounted.count(p); });
    const bool removed = std::any_of(m_mounted.begin(), m_mounted.end(), [&](const std::string& p) { return !now.count(p); });
    m_mounted = std::move(now);
    // The record is static, so it is still valid when the posted messages are handled.
    const LPARAM record = reinterpret_cast<LPARAM>(&kVolumeRecord);
    if (arrived) PostMessageW(m_target, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, record);
    if (removed) PostMessageW(m_target, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, record);
}

void DeviceChangeWatcher::run() {
    const int table = open(m_mountTable.c_str(), O_RDONLY | O_CLOEXEC);
    if (table < 0) return;
    // The kernel flags the table once read: one reading first, so that only later changes wake the loop.
    char buffer[4096];
    while (read(table, buffer, sizeof buffer) > 0) {
    }
    pollfd waits[2] = {{table, POLLPRI, 0}, {m_stopEvent, POLLIN, 0}};
    // Waits without a timeout; a poll interrupted by a signal is retried.
    while (poll(waits, 2, -1) >= 0 || errno == EINTR) {
        // Stopping is checked first, so it wins over a change reported at the same time.
        if (waits[1].revents) break;
        if (waits[0].revents & (POLLPRI | POLLERR)) {
            // Rewinding and reading the table to its end clears the flag, so the next poll waits
            // for a new change.
            lseek(table, 0, SEEK_SET);
            while (read(table, buffer, sizeof buffer) > 0) {
            }
            check();
        }
    }
    close(table);
}

}  // namespace Ulvo
