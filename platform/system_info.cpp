#include "platform/system_info.h"

#include <unistd.h>

#include <cstring>

void GetSystemInfo(LPSYSTEM_INFO info) {
    std::memset(info, 0, sizeof(*info));
    info->dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
    info->dwNumberOfProcessors = static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN));
    // mmap hands out pages; Windows reserves in 64 KiB steps.
    info->dwAllocationGranularity = info->dwPageSize;
}
