#pragma once
// Timers in microseconds of the one clock, TimerManager::now. A TimerManager keeps its armed timers in
// expiry order but runs nothing itself: its owner asks how long until the next timer (nextTimer), waits
// that long, and schedules the callables that are due (processTimers). When a timer becomes the earliest
// the owner is woken once (onTimerInsertedAtFront) until it next asks. A clock that jumps backwards by
// more than "timer.clockrolloverthreshold" fires every timer at once.
//
// Every operation may be called from any thread or fiber; callables never run under the manager's lock.
// A timer may outlive its manager: the manager detaches its timers when it goes, after which cancel,
// refresh and reset return false.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace Quarnel {

class TimerManager;

class Timer : public std::enable_shared_from_this<Timer> {
    friend class TimerManager;

public:
    typedef std::shared_ptr<Timer> ptr;

    // True when the timer was armed and is now removed; false when it was cancelled already, a one-shot
    // timer that fired, or its manager is gone.
    bool cancel();
    // Re-arms it one interval from now; false (and no change) when it is no longer armed.
    bool refresh();
    // A new interval, counted from now or from the previous start (old expiry less old interval); false
    // when it is no longer armed.
    bool reset(unsigned long long us, bool fromNow);

    struct Comparator {
        bool operator()(const Timer::ptr& lhs, const Timer::ptr& rhs) const;
    };

private:
    struct Anchor;

    Timer(unsigned long long us, std::function<void()> callable, bool recurring,
          std::shared_ptr<Anchor> anchor, unsigned long long now);

    bool m_recurring;
    unsigned long long m_next;
    unsigned long long m_us;
    std::function<void()> m_callable;
    // Shared with the manager; its lock guards every timer field, and it knows whether the manager lives.
    std::shared_ptr<Anchor> m_anchor;
};

class TimerManager {
    friend class Timer;

public:
    TimerManager();
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;
    // Releases its timers without running them and detaches them.
    virtual ~TimerManager();

    // The callable must not be empty. It first expires at now + us.
    virtual Timer::ptr registerTimer(unsigned long long us, std::function<void()> callable, bool recurring = false);
    // A timer whose callable runs only while the condition object still exists when it fires.
    Timer::ptr registerConditionalTimer(unsigned long long us, std::function<void()> callable,
                                        std::weak_ptr<void> condition, bool recurring = false);

    // Microseconds until the earliest timer expires, 0 when it is due, ~0 when there is none. Clears the
    // wake-up flag, so the next timer that becomes the earliest wakes the owner again.
    unsigned long long nextTimer();
    // The callables of every due timer (of every timer after the clock rolled back), in timer order.
    // Recurring timers are re-armed from this reading of the clock.
    std::vector<std::function<void()>> processTimers();

    // The one clock: microseconds from an arbitrary origin, never going backwards, independent of the wall
    // clock.
    static unsigned long long now();

protected:
    // Called after a timer became the earliest while no wake-up was outstanding, outside the lock.
    virtual void onTimerInsertedAtFront() {}
    // The clock the manager reads; tests put their own clock here.
    virtual unsigned long long readClock() { return now(); }

private:
    // Inserts under the lock; true when the owner must be woken.
    bool insertLocked(const Timer::ptr& timer);
    bool detectRolloverLocked(unsigned long long now);

    // Publishes the number of armed timers for the owner's checks that take no lock; with the lock held.
    void countLocked() { m_timerCount.store(m_timers.size(), std::memory_order_release); }

    std::shared_ptr<Timer::Anchor> m_anchor;
    std::set<Timer::ptr, Timer::Comparator> m_timers;
    std::atomic<size_t> m_timerCount{0};
    std::atomic<bool> m_tickled{false};
    unsigned long long m_previousTime = 0;
};

// floor(counter * 1000000 / frequency) without overflow, for frequencies below 2^32.
unsigned long long microsecondsFromCounter(unsigned long long counter, unsigned long long frequency);

}  // namespace Quarnel
