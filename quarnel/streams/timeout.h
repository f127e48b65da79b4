#pragma once
// Bounds how long one read or one write on the parent may take, and how long the stream may stay idle.
// When a read (write) is still running at its deadline, the stream asks the parent to cancel it and the
// caller gets TimedOutException instead of the parent's cancellation error; that direction then fails at
// once for the rest of the stream's life, while the other goes on. An idle time-out runs while neither
// a read nor a write has started or ended for that long: it cancels both directions and fails both for
// good. Times are microseconds; ~0 means none (the start for all three).
//
// One fiber may read while another writes and a third changes the time-outs: a fiber mutex guards the
// timer bookkeeping, never the parent's read or write. The parent must accept cancelRead and cancelWrite
// from another fiber or thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "quarnel/fibersync.h"
#include "quarnel/streams/filter.h"
#include "quarnel/timer.h"

namespace Quarnel {

// The timing of one direction.
class TimeoutHandler {
public:
    enum State { NOT_RUNNING = 0, RUNNING = 1, EXPIRED = 2 };

    explicit TimeoutHandler(TimerManager& timerManager);
    // Cancels an armed timer; an expiry already on its way finds nothing to do.
    ~TimeoutHandler();
    TimeoutHandler(const TimeoutHandler&) = delete;
    TimeoutHandler& operator=(const TimeoutHandler&) = delete;

    // A changed time-out restarts a running deadline from now; ~0 stops it; while nothing runs it arms
    // nothing until the next start.
    void setTimeout(unsigned long long us, std::function<void()> action);
    unsigned long long timeout() const { return timeout_; }
    // Throws TimedOutException once this direction has expired; otherwise runs and arms the deadline.
    void startTimer();
    // Ends the run; true when the deadline passed during it.
    bool cancelTimer();
    // Starts the deadline again from now, when one is armed.
    void restart();
    bool running() const { return (shared_->word.load() & 3) == RUNNING; }
    bool expired() const { return shared_->latched.load(); }

private:
    // What the timer's callback reaches: it may run on the timer manager's side after the handler is gone.
    struct Shared {
        // The state in the low two bits, above them the number of the run the state belongs to, so that
        // the late callback of an earlier run can never expire a later one.
        std::atomic<unsigned long long> word{NOT_RUNNING};
        std::atomic<bool> latched{false};
        std::mutex actionMutex;
        std::function<void()> action;
    };
    static void expire(const std::weak_ptr<Shared>& shared, unsigned long long run, const void* handler);
    void arm(unsigned long long us);

    unsigned long long timeout_ = ~0ull;
    std::shared_ptr<Shared> shared_;
    Timer::ptr timer_;
    TimerManager& timerManager_;
};

class TimeoutStream : public FilterStream {
public:
    // Always owns its parent.
    TimeoutStream(Stream::ptr parent, TimerManager& timerManager);

    void setReadTimeout(unsigned long long us);
    void setWriteTimeout(unsigned long long us);
    void setIdleTimeout(unsigned long long us);
    unsigned long long readTimeout() const { return readHandler_.timeout(); }
    unsigned long long writeTimeout() const { return writeHandler_.timeout(); }
    unsigned long long idleTimeout() const { return idleHandler_.timeout(); }

    // The raw-memory forms come through these, so they are timed too.
    using FilterStream::read;
    using FilterStream::write;
    size_t read(Buffer& buffer, size_t len) override;
    size_t write(const Buffer& buffer, size_t len) override;

private:
    template <class Call>
    size_t timed(TimeoutHandler& handler, Call call);
    // Restarts the idle deadline: something started or ended.
    void activity();

    TimeoutHandler readHandler_;
    TimeoutHandler writeHandler_;
    TimeoutHandler idleHandler_;
    FiberMutex mutex_;
};

}  // namespace Quarnel
