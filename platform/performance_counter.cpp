#include "platform/performance_counter.h"

#include <time.h>

#include <cerrno>

#include "platform/error.h"

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    timespec now;
    if (!count) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        Platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    count->QuadPart = static_cast<LONGLONG>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    frequency->QuadPart = 1000000000LL;
    return TRUE;
}
