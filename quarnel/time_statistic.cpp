#include "quarnel/statistics.h"

#include "quarnel/timer.h"

namespace Quarnel {

TimeStatistic::TimeStatistic(AverageMinMaxStatistic<unsigned int>* target)
    : m_target(target), m_start(target ? TimerManager::now() : 0) {}

void TimeStatistic::finish() {
    if (!m_target) return;
    // A 32-bit difference: a scope timed here never lasts 71 minutes.
    m_target->add(static_cast<unsigned int>(TimerManager::now() - m_start));
    m_target = nullptr;
}

}  // namespace Quarnel
