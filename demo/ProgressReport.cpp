#include "demo/ProgressReport.h"

#include <cstdio>

#include "kivrel/restore/models/RestoreModel.h"

namespace UlvoDemo {

std::string stateName(int32_t state) {
    static const char* const names[] = {
        "PENDING",          "RUNNING",           "PAUSED",           "CANCELLED",
        "VSS_RUNNING",      "VSS_INCOMPLETE",    "COMPLETED",        "COMPLETED_WITH_FAILURES",
        "NETWORK_ERROR",    "AUTHENTICATION_FAILED", "WRONG_PRIVATE_KEY", "DISK_FULL",
        "DISK_MISSING",     "ACCESS_DENIED",     "DEFINITION_UNREADABLE", "RESTARTING_ELEVATED",
        "PRIVATE_KEY_FAILED", "RETRY_DECLINED",  "NOT_ENOUGH_SPACE", "DESTINATION_MISSING",
    };
    static_assert(sizeof names / sizeof names[0] == Ulvo::DESTINATION_MISSING + 1);
    if (state >= 0 && state <= Ulvo::DESTINATION_MISSING) return names[state];
    return "STATE " + std::to_string(state);
}

std::string formatBytes(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes) / 1024;
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

ProgressReport::ProgressReport(const Ulvo::RestoreModel& restore)
    : m_restore(restore), m_lastBytes(restore.getDownloadedBytes()), m_lastTime(std::chrono::steady_clock::now()) {}

std::string ProgressReport::line() {
    const uint64_t bytes = m_restore.getDownloadedBytes();
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - m_lastTime).count();
    // A resumed restore may count fewer bytes than before (parts thrown away); no negative rate.
    const uint64_t received = bytes > m_lastBytes ? bytes - m_lastBytes : 0;
    const uint64_t rate = seconds > 0 ? uint64_t(double(received) / seconds) : 0;
    m_lastBytes = bytes;
    m_lastTime = now;
    return "files " + std::to_string(m_restore.getProcessedCount()) + "/" +
           std::to_string(m_restore.getTotalFileCount()) + "  bytes " + formatBytes(bytes) + "/" +
           formatBytes(m_restore.getTotalSize()) + "  rate " + formatBytes(rate) + "/s  " +
           stateName(m_restore.getState());
}

std::string ProgressReport::summary() const {
    const int32_t failed = m_restore.getFailedCount();
    return "state " + stateName(m_restore.getState()) + ", files restored " +
           std::to_string(m_restore.getProcessedCount() - failed) + ", failed " + std::to_string(failed);
}

}  // namespace UlvoDemo
