// The one clock of the system, TimerManager::now: the performance counter in microseconds.

#include <atomic>

#include "platform/error.h"
#include "platform/performance_counter.h"
#include "quarnel/exception.h"
#include "quarnel/timer.h"

namespace Quarnel {

namespace {

std::atomic<unsigned long long> g_frequency{0};

unsigned long long readFrequency() {
    LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    QueryPerformanceFrequency(&frequency);
    return static_cast<unsigned long long>(frequency.QuadPart);
}

// Read during start-up; read again on first use should that have found nothing.
const bool g_frequencyRead = (g_frequency.store(readFrequency()), true);

}  // namespace

unsigned long long microsecondsFromCounter(unsigned long long counter, unsigned long long frequency) {
    return static_cast<unsigned long long>(static_cast<unsigned __int128>(counter) * 1000000u / frequency);
}

unsigned long long TimerManager::now() {
    LARGE_INTEGER counter;
    if (!QueryPerformanceCounter(&counter))
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "QueryPerformanceCounter");
    unsigned long long frequency = g_frequency.load(std::memory_order_relaxed);
    if (frequency == 0) {
        frequency = readFrequency();
        g_frequency.store(frequency, std::memory_order_relaxed);
    }
    return microsecondsFromCounter(static_cast<unsigned long long>(counter.QuadPart), frequency);
}

}  // namespace Quarnel
