#pragma once
// What the driver prints in place of the progress window: one line about every second while the restore
// runs, and a summary at its end.

#include <chrono>
#include <cstdint>
#include <string>

namespace Ulvo {
class RestoreModel;
}

namespace UlvoDemo {

// "COMPLETED", "NETWORK_ERROR", ...; "STATE <n>" for a value the program does not define.
std::string stateName(int32_t state);
// "512 B", "3.4 KiB", "12.0 MiB", "1.5 GiB".
std::string formatBytes(uint64_t bytes);

class ProgressReport {
public:
    explicit ProgressReport(const Ulvo::RestoreModel& restore);

    // "files 120/300  bytes 1.2 MiB/5.0 MiB  rate 850.0 KiB/s  RUNNING"; the rate is that of the bytes
    // received since the previous line.
    std::string line();
    // "state COMPLETED, files restored 300, failed 0".
    std::string summary() const;

private:
    const Ulvo::RestoreModel& m_restore;
    uint64_t m_lastBytes;
    std::chrono::steady_clock::time_point m_lastTime;
};

}  // namespace UlvoDemo
