#pragma once
// The performance counter: CLOCK_MONOTONIC in nanoseconds, so its frequency is 10^9 counts per second.
// It never goes backwards and does not follow the wall clock.

#include "platform/types.h"

BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
