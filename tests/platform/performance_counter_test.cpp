/*
 * Checks that QueryPerformanceCounter reads the monotonic clock in nanoseconds, with a frequency
 * of 10^9 per second. Null outputs fail with ERROR_NOACCESS.
 */
#include "platform/performance_counter.h"

#include <gtest/gtest.h>
#include <time.h>

#include "platform/error.h"

namespace {

// Seconds and nanoseconds are folded into one count: 2 s and 5 ns give 2000000005.
long long monotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

}  // namespace

TEST(PerformanceCounter, CountsTheMonotonicClockInNanoseconds) {
    LARGE_INTEGER frequency;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 1000000000LL);
    // The counter must lie between two clock reads taken around it, so it is the same clock in the
    // same unit.
    long long before = monotonicNanoseconds();
    LARGE_INTEGER counter;
    ASSERT_TRUE(QueryPerformanceCounter(&counter));
    long long after = monotonicNanoseconds();
    EXPECT_GE(counter.QuadPart, before);
    EXPECT_LE(counter.QuadPart, after);
}

TEST(PerformanceCounter, MissingOutputFails) {
    SetLastError(0);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
}
