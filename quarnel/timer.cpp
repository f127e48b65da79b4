/*
 * Each Timer shares an Anchor with its manager: one mutex guarding the timer set and every timer
 * field, and a pointer back to the manager that the manager's destructor clears. The set is
 * ordered by expiry, so a timer is always erased before m_next changes and inserted again
 * afterwards. m_timerCount mirrors the set's size for the lock-free early exits in nextTimer and
 * processTimers. m_tickled records a wake-up already sent, so an owner is woken once per nextTimer
 * call.
 */
#include "quarnel/timer.h"

#include <functional>
#include <utility>

#include "quarnel/config.h"
#include "quarnel/exception.h"
#include "quarnel/log.h"
#include "quarnel/log_format.h"

namespace Quarnel {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:timer");

// A function-local static is created on first use, whatever order other files are initialised in;
// the namespace-scope variable below forces that first use at start-up. The default of 5000000 us
// is five seconds.
ConfigVar<unsigned long long>::ptr rolloverThreshold() {
    static ConfigVar<unsigned long long>::ptr var = Config::lookup<unsigned long long>(
        "timer.clockrolloverthreshold", 5000000ull, "Expire all timers if the clock goes backward by >= this amount");
    return var;
}

// Registered during start-up, so that the environment can set it.
const ConfigVar<unsigned long long>::ptr g_rolloverThreshold = rolloverThreshold();

}  // namespace

struct Timer::Anchor {
    std::mutex mutex;
    TimerManager* manager;
};

Timer::Timer(unsigned long long us, std::function<void()> callable, bool recurring, std::shared_ptr<Anchor> anchor,
             unsigned long long now)
    : m_recurring(recurring), m_next(now + us), m_us(us), m_callable(std::move(callable)), m_anchor(std::move(anchor)) {}

// Null pointers sort first. Ties in m_next fall back to the address, because std::set keeps only
// one of two keys that compare equal, so two timers due at 1000 would otherwise collapse into one.
bool Timer::Comparator::operator()(const Timer::ptr& lhs, const Timer::ptr& rhs) const {
    if (!lhs || !rhs)
        return !lhs && rhs;
    if (lhs->m_next != rhs->m_next)
        return lhs->m_next < rhs->m_next;
    // Addresses of unrelated objects have an order only through std::less.
    return std::less<Timer*>()(lhs.get(), rhs.get());
}

bool Timer::cancel() {
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " cancel";
    std::function<void()> dropped;  // destroyed after the lock: what it holds may use timers too
    std::lock_guard<std::mutex> lock(m_anchor->mutex);
    TimerManager* manager = m_anchor->manager;
    if (!m_callable || !manager)
        return false;
    // An empty m_callable marks a timer as disarmed, so a second cancel, refresh or reset returns
    // false.
    dropped.swap(m_callable);
    // The erase still finds the timer because m_next, the key it is sorted by, has not changed.
    manager->m_timers.erase(shared_from_this());
    manager->countLocked();
    return true;
}

bool Timer::refresh() {
    {
        std::lock_guard<std::mutex> lock(m_anchor->mutex);
        TimerManager* manager = m_anchor->manager;
        if (!m_callable || !manager)
            return false;
        // The timer is erased before m_next changes, because changing the key of an element inside
        // the set would break its order and a later erase would miss it.
        Timer::ptr self = shared_from_this();
        manager->m_timers.erase(self);
        m_next = manager->readClock() + m_us;
        manager->m_timers.insert(self);
    }
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " refresh";
    return true;
}

bool Timer::reset(unsigned long long us, bool fromNow) {
    TimerManager* manager;
    bool atFront;
    {
        std::lock_guard<std::mutex> lock(m_anchor->mutex);
        manager = m_anchor->manager;
        if (!m_callable || !manager)
            return false;
        // The same interval counted from the previous start gives the same expiry, so nothing
        // moves.
        if (us == m_us && !fromNow)
            return true;
        Timer::ptr self = shared_from_this();
        manager->m_timers.erase(self);
        // Example: with m_next 1500 and m_us 500, start is 1000; reset(800, false) then gives
        // m_next 1800.
        const unsigned long long start = fromNow ? manager->readClock() : m_next - m_us;
        m_us = us;
        m_next = start + us;
        atFront = manager->insertLocked(self);
    }
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " reset to " << us;
    // The manager outlives the call: destroying it while its timers are being used is the owner's fault.
    if (atFront)
        manager->onTimerInsertedAtFront();
    return true;
}

TimerManager::TimerManager() : m_anchor(std::make_shared<Timer::Anchor>()) { m_anchor->manager = this; }

// The timers and their callables are moved into locals so that they are destroyed after the lock
// is released, since a callable may hold timers whose cancel takes this same mutex. Clearing
// manager makes every detached timer refuse cancel, refresh and reset.
TimerManager::~TimerManager() {
    std::set<Timer::ptr, Timer::Comparator> timers;
    std::vector<std::function<void()>> callables;
    {
        std::lock_guard<std::mutex> lock(m_anchor->mutex);
        m_anchor->manager = nullptr;
        timers.swap(m_timers);
        countLocked();
        callables.reserve(timers.size());
        for (const Timer::ptr& timer : timers)
            callables.push_back(std::move(timer->m_callable));
    }
}

// Returns true only when the timer lands first in the set and no wake-up is outstanding. m_tickled
// then stays set until nextTimer clears it, so several front insertions between two calls wake the
// owner once.
bool TimerManager::insertLocked(const Timer::ptr& timer) {
    auto it = m_timers.insert(timer).first;
    countLocked();
    if (it != m_timers.begin() || m_tickled.load(std::memory_order_relaxed))
        return false;
    m_tickled.store(true, std::memory_order_relaxed);
    return true;
}

Timer::ptr TimerManager::registerTimer(unsigned long long us, std::function<void()> callable, bool recurring) {
    QUARNEL_ASSERT(callable);
    const unsigned long long now = readClock();
    // Built with new because Timer's constructor is private to TimerManager, and std::make_shared
    // could not reach it.
    Timer::ptr timer(new Timer(us, std::move(callable), recurring, m_anchor, now));
    bool atFront;
    {
        std::lock_guard<std::mutex> lock(m_anchor->mutex);
        atFront = insertLocked(timer);
    }
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{timer.get()} << " registerTimer(" << us << ", " << recurring
                             << "): " << atFront;
    if (atFront)
        onTimerInsertedAtFront();
    return timer;
}

Timer::ptr TimerManager::registerConditionalTimer(unsigned long long us, std::function<void()> callable,
                                                  std::weak_ptr<void> condition, bool recurring) {
    QUARNEL_ASSERT(callable);
    // The lambda keeps only a weak_ptr, so the timer never keeps the condition object alive; lock
    // holds it alive while the callable runs.
    return registerTimer(
        us,
        [callable = std::move(callable), condition = std::move(condition)] {
            if (std::shared_ptr<void> alive = condition.lock())
                callable();
            else
                QUARNEL_LOG_DEBUG(g_log) << " Conditionally skip in stubOnTimer!";
        },
        recurring);
}

unsigned long long TimerManager::nextTimer() {
    // Owners ask after every wait; without timers they need no lock. A timer registered meanwhile has
    // woken the owner, which then asks again, so clearing the flag outside the lock loses no wake-up.
    if (m_timerCount.load(std::memory_order_acquire) == 0) {
        m_tickled.store(false, std::memory_order_relaxed);
        QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " nextTimer(): ~0ull";
        return ~0ull;
    }
    std::lock_guard<std::mutex> lock(m_anchor->mutex);
    m_tickled.store(false, std::memory_order_relaxed);
    if (m_timers.empty()) {
        QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " nextTimer(): ~0ull";
        return ~0ull;
    }
    const unsigned long long now = readClock();
    const unsigned long long next = (*m_timers.begin())->m_next;
    // Overdue timers give 0 rather than wrapping. Example: with next 1000, now 1200 gives 0 and
    // now 900 gives 100.
    const unsigned long long left = now >= next ? 0 : next - now;
    QUARNEL_LOG_DEBUG(g_log) << HexAddress{this} << " nextTimer(): " << left;
    return left;
}

bool TimerManager::detectRolloverLocked(unsigned long long now) {
    // Unsigned on purpose: while the previous reading is below the threshold, any step back counts.
    const bool rollover = now < m_previousTime && now < m_previousTime - g_rolloverThreshold->val();
    if (rollover)
        QUARNEL_LOG_ERROR(g_log) << HexAddress{this} << " clock has rolled back from " << m_previousTime
                                 << " to " << now << "; expiring all timers";
    // Stored on every call, so the next check compares against this reading.
    m_previousTime = now;
    return rollover;
}

std::vector<std::function<void()>> TimerManager::processTimers() {
    std::vector<std::function<void()>> callables;
    // Owners call this after every wait: without timers, neither the lock nor the clock is taken. A timer
    // registered meanwhile has woken the owner, which comes here again.
    if (m_timerCount.load(std::memory_order_acquire) == 0)
        return callables;
    std::lock_guard<std::mutex> lock(m_anchor->mutex);
    if (m_timers.empty())
        return callables;
    const unsigned long long now = readClock();
    const bool rollover = detectRolloverLocked(now);
    // After a rollover every timer fires, including those whose expiry still lies ahead.
    if (!rollover && (*m_timers.begin())->m_next > now)
        return callables;
    auto end = m_timers.begin();
    if (rollover)
        end = m_timers.end();
    else
        while (end != m_timers.end() && (*end)->m_next <= now)
            ++end;
    // Copied out before the erase, which drops the set's references; the vector keeps the timers
    // alive for the loop.
    std::vector<Timer::ptr> expired(m_timers.begin(), end);
    m_timers.erase(m_timers.begin(), end);
    countLocked();
    callables.reserve(expired.size());
    for (const Timer::ptr& timer : expired) {
        if (timer->m_recurring) {
            QUARNEL_LOG_TRACE(g_log) << HexAddress{timer.get()} << " expired and refreshed";
            // A recurring timer keeps its callable, so a copy goes out. It is re-armed from this
            // reading and not from its old expiry, so a late call does not make it fire repeatedly
            // to catch up. Example: m_us 1000 and now 5300 give m_next 6300.
            callables.push_back(timer->m_callable);
            timer->m_next = now + timer->m_us;
            // Reinserted directly rather than through insertLocked, so this sets no wake-up flag.
            m_timers.insert(timer);
            countLocked();
        } else {
            QUARNEL_LOG_TRACE(g_log) << HexAddress{timer.get()} << " expired";
            // Moved out and cleared, which disarms the one-shot timer for cancel, refresh and
            // reset.
            callables.push_back(std::move(timer->m_callable));
            timer->m_callable = nullptr;
        }
    }
    return callables;
}

}  // namespace Quarnel
