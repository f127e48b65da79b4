/*
 * Adds per-operation read and write deadlines and an idle deadline to a parent stream. Each
 * TimeoutHandler keeps one atomic word: the low two bits hold the state and the bits above count
 * runs. A timer callback holds only a weak reference and the run it was armed for. It can
 * therefore mark only that run as expired, and it then calls the action, which cancels I/O on the
 * parent. TimeoutStream wraps each parent call in startTimer and cancelTimer, and turns a
 * cancellation caused by an expiry into TimedOutException.
 */
#include "quarnel/streams/timeout.h"

#include "quarnel/exception.h"
#include "quarnel/log.h"

namespace Quarnel {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:streams:timeout");

// A timeout of kNone means no deadline; no timer is armed for it.
constexpr unsigned long long kNone = ~0ull;

unsigned long long withState(unsigned long long word, int state) {
    // Keeps the run count in the upper bits and replaces the two state bits.
    return (word & ~3ull) | state;
}

}  // namespace

TimeoutHandler::TimeoutHandler(TimerManager& timerManager)
    : shared_(std::make_shared<Shared>()), timerManager_(timerManager) {}

TimeoutHandler::~TimeoutHandler() {
    if (timer_) timer_->cancel();
}

void TimeoutHandler::arm(unsigned long long us) {
    const unsigned long long run = shared_->word.load() >> 2;
    std::weak_ptr<Shared> shared = shared_;
    const void* self = this;
    // The callback captures a weak pointer and the current run. A timer that fires after the
    // handler is gone, or after a later startTimer, finds nothing to expire.
    timer_ = timerManager_.registerTimer(us, [shared, run, self] { expire(shared, run, self); });
}

void TimeoutHandler::setTimeout(unsigned long long us, std::function<void()> action) {
    timeout_ = us;
    {
        std::lock_guard<std::mutex> lock(shared_->actionMutex);
        // The action is swapped under its own mutex because expire may be copying it from the
        // timer's thread at the same time.
        shared_->action = std::move(action);
    }
    if (timer_) {
        if (us == kNone)
            cancelTimer();
        else
            timer_->reset(us, true);
    } else if (us != kNone && running()) {
        arm(us);
    }
}

void TimeoutHandler::startTimer() {
    QUARNEL_LOG_TRACE(g_log) << this << " startTimer()";
    if (expired()) QUARNEL_THROW(TimedOutException());
    unsigned long long word = shared_->word.load();
    // Bumps the run count while setting RUNNING. A timer still pending from an earlier run then
    // fails its compare-exchange: run 3 with RUNNING becomes run 4 with RUNNING.
    while (!shared_->word.compare_exchange_weak(word, (((word >> 2) + 1) << 2) | RUNNING)) {
    }
    if (timeout_ != kNone) arm(timeout_);
}

bool TimeoutHandler::cancelTimer() {
    QUARNEL_LOG_TRACE(g_log) << this << " cancelTimer()";
    unsigned long long word = shared_->word.load();
    while (!shared_->word.compare_exchange_weak(word, withState(word, NOT_RUNNING))) {
    }
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    // The returned value is the state before the reset, so the caller learns whether this run had
    // expired.
    return (word & 3) == EXPIRED;
}

void TimeoutHandler::restart() {
    if (timer_) timer_->reset(timeout_, true);
}

void TimeoutHandler::expire(const std::weak_ptr<Shared>& weak, unsigned long long run, const void* handler) {
    std::shared_ptr<Shared> shared = weak.lock();
    unsigned long long running = (run << 2) | RUNNING;
    // The exchange succeeds only if this exact run is still RUNNING. Cancelled, restarted or
    // destroyed handlers are skipped.
    if (!shared || !shared->word.compare_exchange_strong(running, (run << 2) | EXPIRED)) {
        QUARNEL_LOG_DEBUG(g_log) << handler << " timeout no longer registered";
        return;
    }
    QUARNEL_LOG_DEBUG(g_log) << handler << " timeout";
    shared->latched = true;
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(shared->actionMutex);
        action = shared->action;
    }
    // The action runs outside actionMutex, so it may block or reach into the parent without
    // holding the lock.
    if (action) action();
}

TimeoutStream::TimeoutStream(Stream::ptr parent, TimerManager& timerManager)
    : FilterStream(std::move(parent), true),
      readHandler_(timerManager),
      writeHandler_(timerManager),
      idleHandler_(timerManager) {}

void TimeoutStream::setReadTimeout(unsigned long long us) {
    ScopedLockImpl<FiberMutex> lock(mutex_);
    Stream::ptr p = parent();
    readHandler_.setTimeout(us, [p] { p->cancelRead(); });
}

void TimeoutStream::setWriteTimeout(unsigned long long us) {
    ScopedLockImpl<FiberMutex> lock(mutex_);
    Stream::ptr p = parent();
    writeHandler_.setTimeout(us, [p] { p->cancelWrite(); });
}

void TimeoutStream::setIdleTimeout(unsigned long long us) {
    ScopedLockImpl<FiberMutex> lock(mutex_);
    Stream::ptr p = parent();
    idleHandler_.setTimeout(us, [p] {
        p->cancelRead();
        p->cancelWrite();
    });
    // The idle deadline runs whether or not an operation does.
    if (us != kNone && !idleHandler_.running() && !idleHandler_.expired()) idleHandler_.startTimer();
}

void TimeoutStream::activity() {
    if (idleHandler_.running()) idleHandler_.restart();
}

template <class Call>
size_t TimeoutStream::timed(TimeoutHandler& handler, Call call) {
    {
        ScopedLockImpl<FiberMutex> lock(mutex_);
        // An idle expiry is permanent: every later read or write fails before reaching the parent.
        if (idleHandler_.expired()) QUARNEL_THROW(TimedOutException());
        handler.startTimer();
        activity();
    }
    size_t result;
    try {
        // The parent call runs without mutex_, so timeouts can be changed and timers can fire
        // while it blocks.
        result = call();
    } catch (const OperationAbortedException&) {
        bool expired;
        {
            ScopedLockImpl<FiberMutex> lock(mutex_);
            expired = handler.cancelTimer() || idleHandler_.expired();
            activity();
        }
        // An abort counts as a timeout only if this handler or the idle handler expired. Any other
        // canceller's OperationAbortedException passes through unchanged.
        if (expired) QUARNEL_THROW(TimedOutException());
        throw;  // cancelled by someone else
    } catch (...) {
        ScopedLockImpl<FiberMutex> lock(mutex_);
        handler.cancelTimer();
        activity();
        throw;
    }
    ScopedLockImpl<FiberMutex> lock(mutex_);
    // The timer is cancelled and the idle countdown restarted on every path out, so each finished
    // operation resets the idle deadline.
    handler.cancelTimer();
    activity();
    return result;
}

size_t TimeoutStream::read(Buffer& buffer, size_t len) {
    return timed(readHandler_, [&] { return parent()->read(buffer, len); });
}

size_t TimeoutStream::write(const Buffer& buffer, size_t len) {
    return timed(writeHandler_, [&] { return parent()->write(buffer, len); });
}

}  // namespace Quarnel
