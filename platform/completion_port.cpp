/*
 * Maps Windows I/O completion ports onto epoll: a port owns an epoll instance, an edge-triggered
 * eventfd and a mutex-guarded packet queue, and each descriptor has a slot with its port, key,
 * registration and one pending operation per direction. startOverlappedIo tries an operation at
 * once and, if it would block, stores it in the slot and arms the slot in epoll. Threads in
 * dequeue take queued packets or wait in epoll_wait; one that receives a readiness event retries
 * the stored operation, keeps the completions that fit its array and posts the rest.
 * detachDescriptor must run before a descriptor is closed, forgetRegistration before another file
 * replaces it.
 */
#include "platform/completion_port.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "platform/descriptor.h"
#include "platform/handle.h"
#include "platform/thread.h"

namespace Platform {
namespace {

// epoll data of the port's own eventfd; descriptor events carry (generation << 32 | fd), never all ones.
constexpr uint64_t kWakeToken = ~0ull;
// One epoll_wait takes at most min(count, 64) events; since one event can finish both directions
// of a descriptor, completions beyond the caller's room go back to the queue.
constexpr int kMaxEvents = 64;

// Held through shared_ptr by the handle's PortObject and by every associated slot, so both
// descriptors stay open until the last holder lets go, even after the handle is closed.
class CompletionPort {
public:
    CompletionPort(int epollFd, int wakeFd) : epollFd_(epollFd), wakeFd_(wakeFd) {}
    ~CompletionPort() {
        ::close(wakeFd_);
        ::close(epollFd_);
    }
    CompletionPort(const CompletionPort&) = delete;
    CompletionPort& operator=(const CompletionPort&) = delete;

    int epollFd() const { return epollFd_; }

    void post(const OVERLAPPED_ENTRY& entry) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(entry);
            // Mirrors the queue size, written under the mutex, so waiters can test for packets
            // without locking.
            queued_.store(queue_.size());
        }
        // A thread about to block announces itself before it looks at the queue (dequeue), so either it
        // sees this packet or this sees it and wakes it.
        if (blocked_.load() > 0)
            wake();
    }

    BOOL dequeue(LPOVERLAPPED_ENTRY entries, ULONG count, PULONG removed, DWORD milliseconds);

    // The port's handle was closed: every thread waiting on it leaves with ERROR_ABANDONED_WAIT_0.
    void close() {
        // Set before the eventfd is written, so the thread the edge wakes already sees the port as
        // closed.
        closed_.store(true);
        signal();
    }

private:
    // The eventfd is edge-triggered and never read: each write is one edge, which wakes one thread.
    void signal() {
        // Unlike wake, writes even when an edge is already pending, so a close is never absorbed
        // by an earlier wake.
        wakeSignalled_.store(true);
        uint64_t one = 1;
        ssize_t written = ::write(wakeFd_, &one, sizeof one);
        (void)written;  // it cannot fail short of the counter overflowing, after 2^64 writes
    }

    void wake() {
        // Only the first wake since a waiter cleared the flag writes; later posts add nothing,
        // because the woken thread drains the queue and take chains a further wake when packets
        // remain.
        if (!wakeSignalled_.exchange(true)) {
            uint64_t one = 1;
            ssize_t written = ::write(wakeFd_, &one, sizeof one);
            (void)written;
        }
    }

    // Moves up to room packets in FIFO order; when some are left and a thread is blocked, it wakes
    // one more, so a backlog passes from thread to thread one wake at a time.
    ULONG take(LPOVERLAPPED_ENTRY entries, ULONG room) {
        ULONG taken = 0;
        bool more;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (taken < room && !queue_.empty()) {
                entries[taken++] = queue_.front();
                queue_.pop_front();
            }
            queued_.store(queue_.size());
            more = !queue_.empty();
        }
        if (more && blocked_.load() > 0)
            wake();
        return taken;
    }

    int epollFd_;
    int wakeFd_;
    std::mutex mutex_;
    std::deque<OVERLAPPED_ENTRY> queue_;
    // Read without the mutex by dequeue; a stale value costs only an extra take or one more loop.
    std::atomic<size_t> queued_{0};
    // Threads between announcing themselves in dequeue and leaving epoll_wait; post and take write
    // the eventfd only when this is above zero.
    std::atomic<int> blocked_{0};
    // True from the write of an edge until a waiter that received it clears it.
    std::atomic<bool> wakeSignalled_{false};
    std::atomic<bool> closed_{false};
};

// The handle's object: closing the last handle closes the port for its waiters, while descriptors that
// are still associated keep the port itself alive.
class PortObject final : public KernelObject {
public:
    explicit PortObject(std::shared_ptr<CompletionPort> port) : port(std::move(port)) {}
    // Runs when the last handle goes; the CompletionPort lives on in associated slots, but its
    // waiters leave.
    ~PortObject() override { port->close(); }
    const std::shared_ptr<CompletionPort> port;
};

// Every wait looks its port up: an exact type test is cheaper than a dynamic cast.
std::shared_ptr<CompletionPort> lookupPort(HANDLE handle) {
    std::shared_ptr<KernelObject> object = lookupHandle(handle);
    // PortObject is final, so the exact type test accepts the same objects a dynamic cast would.
    if (!object || typeid(*object) != typeid(PortObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<PortObject&>(*object).port;
}

// A non-null overlapped marks the direction as outstanding; issuer is the starting thread's id,
// which CancelIo matches.
struct PendingOperation {
    LPOVERLAPPED overlapped = nullptr;
    IoRequest request;
    DWORD issuer = 0;
};

// Per-descriptor state, indexed by descriptor number. Slots are never freed, so a readiness event that
// races with the descriptor's close finds a live slot whose generation tells it the event is stale.
struct Slot {
    std::mutex mutex;
    // Raised by associate and detachDescriptor; it is the high half of every epoll token, so
    // events registered under an earlier association are recognised as stale.
    uint32_t generation = 0;
    // Null while the descriptor is not associated; every path that would start or finish an
    // operation checks it.
    std::shared_ptr<CompletionPort> port;
    ULONG_PTR key = 0;
    bool skipOnSuccess = false;
    bool inEpoll = false;
    // The events the descriptor is registered for, edge-triggered: a direction stays registered after its
    // operation completes, so that the next operation that must wait needs no system call to arm it.
    uint32_t registered = 0;
    // Indexed by IoDirection: 0 for reads, 1 for writes.
    PendingOperation operations[2];

    // For generation 3 and fd 7 the token is 0x0000000300000007. fds are below 16,777,216 here, so
    // the low half is never all ones and no token equals kWakeToken.
    uint64_t token(int fd) const { return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd); }
};

// Two levels: 16384 chunks of 1024 slots cover fds 0 to 16,777,215; chunks are made on demand and
// never freed, so a Slot pointer stays valid for the life of the process.
class SlotTable {
public:
    Slot* find(int fd, bool create) {
        // Out-of-range or negative fds have no slot; callers report ERROR_INVALID_PARAMETER or do
        // nothing.
        if (fd < 0 || static_cast<size_t>(fd) >= kChunkSize * kChunks)
            return nullptr;
        std::atomic<Slot*>& chunkRef = chunks_[fd / kChunkSize];
        Slot* chunk = chunkRef.load(std::memory_order_acquire);
        if (!chunk) {
            if (!create)
                return nullptr;
            // Two threads may create the same chunk at once: the compare-exchange keeps one array,
            // and the loser deletes its own and uses the winner's, which the failed exchange
            // loaded into chunk. fd 2050 lands in chunk 2, slot 2.
            Slot* fresh = new Slot[kChunkSize];
            if (chunkRef.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel))
                chunk = fresh;
            else
                delete[] fresh;
        }
        return &chunk[fd % kChunkSize];
    }

private:
    static constexpr size_t kChunkSize = 1024;
    static constexpr size_t kChunks = 16384;
    std::atomic<Slot*> chunks_[kChunks] = {};
};

// Never destroyed: descriptors may still be closed while the process exits.
SlotTable& slots() {
    static SlotTable* table = new SlotTable;
    return *table;
}

// Caller holds the slot's mutex. A result of 512 stores STATUS_SUCCESS and 512 bytes; a result of
// -ERROR_OPERATION_ABORTED stores the matching NTSTATUS and 0 bytes. The direction is cleared, so
// a new operation may start in it.
OVERLAPPED_ENTRY finish(Slot& slot, int direction, long long result) {
    PendingOperation& operation = slot.operations[direction];
    LPOVERLAPPED overlapped = operation.overlapped;
    const NTSTATUS status = result >= 0 ? STATUS_SUCCESS : ntStatusFromWin32Error(static_cast<DWORD>(-result));
    const DWORD bytes = result >= 0 ? static_cast<DWORD>(result) : 0;
    overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(status));
    overlapped->InternalHigh = bytes;
    operation = PendingOperation();
    return OVERLAPPED_ENTRY{slot.key, overlapped, overlapped->Internal, bytes};
}

// Reads also ask for EPOLLRDHUP, so a peer's shutdown ends a pending read; epoll reports EPOLLHUP
// and EPOLLERR without being asked.
constexpr uint32_t kDirectionEvents[2] = {EPOLLIN | EPOLLRDHUP, EPOLLOUT};

// Sets the descriptor's registration to mask (edge-triggered); returns 0 or errno. Registering looks at
// the descriptor's present state, so readiness that came after the failed attempt is not lost.
int registerEvents(Slot& slot, int fd, uint32_t mask) {
    epoll_event event{};
    event.events = mask | EPOLLET;
    event.data.u64 = slot.token(fd);
    // inEpoll can disagree with the kernel: when ADD finds an entry (EEXIST) or MOD finds none
    // (ENOENT), the other operation is tried once; any other error is returned as is.
    int op = slot.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(slot.port->epollFd(), op, fd, &event) != 0) {
        int err = errno;
        if (err != (op == EPOLL_CTL_ADD ? EEXIST : ENOENT))
            return err;
        op = op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (::epoll_ctl(slot.port->epollFd(), op, fd, &event) != 0)
            return errno;
    }
    slot.inEpoll = true;
    slot.registered = mask;
    return 0;
}

// Registers the descriptor for the directions that have an operation outstanding, unless it is already;
// returns 0 or errno.
int arm(Slot& slot, int fd) {
    // Example: a read is pending and only EPOLLOUT is registered, so the new mask is EPOLLOUT |
    // EPOLLIN | EPOLLRDHUP. The mask only grows here; completeReady is where it shrinks.
    uint32_t wanted = 0;
    for (int direction = 0; direction < 2; ++direction) {
        if (slot.operations[direction].overlapped)
            wanted |= kDirectionEvents[direction];
    }
    // Already covered: the edge-triggered registration will report the next change without a
    // system call.
    if (slot.inEpoll && (slot.registered & wanted) == wanted)
        return 0;
    return registerEvents(slot, fd, slot.registered | wanted);
}

// Finishes what a readiness event allows; returns the number of completions written to out. Those that
// do not fit go to the port's queue.
ULONG completeReady(uint64_t token, uint32_t events, LPOVERLAPPED_ENTRY out, ULONG room) {
    // The low half of the token is the fd; the high half is the generation checked below.
    const int fd = static_cast<int>(token & 0xFFFFFFFF);
    Slot* slot = slots().find(fd, false);
    if (!slot)
        return 0;
    OVERLAPPED_ENTRY done[2];
    int count = 0;
    std::shared_ptr<CompletionPort> port;
    {
        std::lock_guard<std::mutex> lock(slot->mutex);
        // A mismatch or a null port means the descriptor was detached or associated anew since the
        // event was registered; the event is dropped.
        if (slot->generation != static_cast<uint32_t>(token >> 32) || !slot->port)
            return 0;  // the descriptor was closed since it was armed
        // A direction that had nothing outstanding when it became ready leaves the registration, so that
        // data that keeps arriving before its reads are issued does not wake a thread each time; the next
        // operation that must wait registers it again.
        uint32_t unused = 0;
        for (int direction = 0; direction < 2; ++direction) {
            if (!slot->operations[direction].overlapped && (events & kDirectionEvents[direction]))
                unused |= slot->registered & kDirectionEvents[direction];
        }
        // Hang-up and error wake both directions, so the retried attempt gets to report them.
        static const uint32_t wanted[2] = {EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR, EPOLLOUT | EPOLLHUP | EPOLLERR};
        for (int direction = 0; direction < 2; ++direction) {
            PendingOperation& operation = slot->operations[direction];
            if (!operation.overlapped || !(events & wanted[direction]))
                continue;
            // Retried under the slot's mutex; kIoNotReady leaves it pending until the next edge.
            long long result = operation.request.attempt(fd, operation.request);
            if (result != kIoNotReady)
                done[count++] = finish(*slot, direction, result);
        }
        if (unused) {
            // If shrinking fails, every operation still outstanding completes with that error.
            // done never holds more than two: finish clears what the first loop completed, so this
            // loop only finds the rest.
            if (int err = registerEvents(*slot, fd, slot->registered & ~unused)) {
                const long long failure = -static_cast<long long>(win32ErrorFromErrno(err));
                for (int direction = 0; direction < 2; ++direction) {
                    if (slot->operations[direction].overlapped)
                        done[count++] = finish(*slot, direction, failure);
                }
            }
        }
        // Copied under the lock, so posting after unlocking still has a port even if the
        // descriptor is detached meanwhile.
        port = slot->port;
    }
    ULONG placed = 0;
    for (int i = 0; i < count; ++i) {
        if (placed < room)
            out[placed++] = done[i];
        else
            port->post(done[i]);
    }
    return placed;
}

BOOL CompletionPort::dequeue(LPOVERLAPPED_ENTRY entries, ULONG count, PULONG removed, DWORD milliseconds) {
    using Clock = std::chrono::steady_clock;
    // With INFINITE the deadline is never read and epoll_wait gets -1.
    const bool forever = milliseconds == INFINITE;
    // Reading the clock costs a call per wait; a wait without a time-out never needs it.
    const Clock::time_point deadline =
        forever ? Clock::time_point() : Clock::now() + std::chrono::milliseconds(milliseconds);
    epoll_event events[kMaxEvents];
    const int capacity = static_cast<int>(std::min<ULONG>(count, kMaxEvents));
    for (;;) {
        if (closed_.load()) {
            SetLastError(ERROR_ABANDONED_WAIT_0);
            return FALSE;
        }
        // Another thread may empty the queue between this test and take; then nothing is taken and
        // the thread goes on to wait.
        if (queued_.load() > 0) {
            if (ULONG taken = take(entries, count)) {
                *removed = taken;
                return TRUE;
            }
        }
        int timeout = -1;
        if (!forever) {
            // Example: 2500 µs left gives (2500 + 999) / 1000 = 3 ms; nothing left gives 0, a
            // single poll; very long waits clamp to INT_MAX.
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            // Rounded up, so that a wait never ends just before its time and spins.
            timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>((left + 999) / 1000, INT_MAX));
        }
        // Announce first, then look again: paired with post, which pushes before reading blocked_,
        // so a packet is either seen here or wakes this thread.
        blocked_.fetch_add(1);
        if (queued_.load() > 0 || closed_.load()) {
            blocked_.fetch_sub(1);
            continue;
        }
        const int ready = ::epoll_wait(epollFd_, events, capacity, timeout);
        // Kept at once, before anything else can change errno.
        const int err = errno;
        blocked_.fetch_sub(1);
        if (ready < 0) {
            if (err == EINTR)
                continue;
            setLastErrorFromErrno(err);
            return FALSE;
        }
        ULONG taken = 0;
        bool woken = false;
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.u64 == kWakeToken)
                woken = true;
            else
                taken += completeReady(events[i].data.u64, events[i].events, entries + taken, count - taken);
        }
        if (woken) {
            // Cleared so the next post can write a fresh edge.
            wakeSignalled_.store(false);
            if (closed_.load()) {
                signal();  // pass the news on to the next waiter
                SetLastError(ERROR_ABANDONED_WAIT_0);
                return FALSE;
            }
            taken += take(entries + taken, count - taken);
        }
        if (taken) {
            *removed = taken;
            return TRUE;
        }
        // A wait that expires returns with no events, loops, finds no time left and polls once
        // with 0; only that empty poll returns WAIT_TIMEOUT. Stale events or an empty wake just
        // loop.
        if (ready == 0 && timeout == 0) {
            SetLastError(WAIT_TIMEOUT);
            return FALSE;
        }
    }
}

// Each failure closes what was opened before it: the epoll instance, then the non-blocking
// eventfd, which is added edge-triggered under kWakeToken.
HANDLE createPort() {
    int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        setLastErrorFromErrno(errno);
        ::close(epollFd);
        return nullptr;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = kWakeToken;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
        setLastErrorFromErrno(errno);
        ::close(wakeFd);
        ::close(epollFd);
        return nullptr;
    }
    try {
        return insertHandle(std::make_shared<PortObject>(std::make_shared<CompletionPort>(epollFd, wakeFd)));
    } catch (const std::bad_alloc&) {
        ::close(wakeFd);
        ::close(epollFd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// Refuses fds outside the table and fds already associated, both with ERROR_INVALID_PARAMETER.
BOOL associate(int fd, std::shared_ptr<CompletionPort> port, ULONG_PTR key) {
    Slot* slot = slots().find(fd, true);
    if (!slot) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->port) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int flags = ::fcntl(fd, F_GETFL);
    // Attempts rely on would-block to leave an operation pending, so the descriptor is made
    // non-blocking.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    // A new generation makes events left from an earlier association stale, and the cleared
    // registration makes the first wait add the fd.
    ++slot->generation;
    slot->port = std::move(port);
    slot->key = key;
    slot->inEpoll = false;
    slot->registered = 0;
    return TRUE;
}

// Cancels matching operations; returns how many.
int cancel(int fd, LPOVERLAPPED overlapped, DWORD issuer) {
    Slot* slot = slots().find(fd, false);
    if (!slot)
        return 0;
    OVERLAPPED_ENTRY done[2];
    int count = 0;
    std::shared_ptr<CompletionPort> port;
    {
        std::lock_guard<std::mutex> lock(slot->mutex);
        if (!slot->port)
            return 0;
        for (int direction = 0; direction < 2; ++direction) {
            const PendingOperation& operation = slot->operations[direction];
            if (operation.overlapped && (!overlapped || operation.overlapped == overlapped) &&
                (!issuer || operation.issuer == issuer))
                done[count++] = finish(*slot, direction, -static_cast<long long>(ERROR_OPERATION_ABORTED));
        }
        // The descriptor stays registered for a cancelled direction; its next event finds nothing to do.
        port = slot->port;
    }
    for (int i = 0; i < count; ++i)
        port->post(done[i]);
    return count;
}

}  // namespace

BOOL startOverlappedIo(int fd, IoDirection direction, LPOVERLAPPED overlapped, const IoRequest& request,
                       DWORD* bytes, bool* associated) {
    if (associated)
        *associated = true;
    // Without an OVERLAPPED or an attempt function no slot is looked up, which ends in
    // ERROR_INVALID_PARAMETER below.
    Slot* slot = overlapped && request.attempt ? slots().find(fd, false) : nullptr;
    std::unique_lock<std::mutex> lock;
    if (slot)
        lock = std::unique_lock<std::mutex>(slot->mutex);
    const int index = static_cast<int>(direction);
    if (!slot || !slot->port || slot->operations[index].overlapped) {
        // Only a caller that passed associated gets this quiet refusal for an unassociated
        // descriptor, with no error set; a busy direction is refused with ERROR_INVALID_PARAMETER.
        if (associated && overlapped && request.attempt && (!slot || !slot->port)) {
            *associated = false;
            return FALSE;
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The attempt keeps its progress in this copy, which is what gets stored if the operation must
    // wait.
    IoRequest attempt = request;
    const long long result = attempt.attempt(fd, attempt);
    if (result == kIoNotReady) {
        // Stored and armed while holding the slot's mutex, so a readiness event handled by another
        // thread waits for the lock and then finds the operation in place.
        overlapped->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
        overlapped->InternalHigh = 0;
        PendingOperation& operation = slot->operations[index];
        operation.overlapped = overlapped;
        operation.request = attempt;
        operation.issuer = GetCurrentThreadId();
        // If arming fails the operation is removed again and fails at once with no packet.
        if (int err = arm(*slot, fd)) {
            operation = PendingOperation();
            lock.unlock();
            setLastErrorFromErrno(err);
            return FALSE;
        }
        lock.unlock();
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    // A failure never queues a packet; a success queues one unless the handle skips the port on
    // success. Key and port are copied before the lock is released.
    const bool queuePacket = result >= 0 && !slot->skipOnSuccess;
    const ULONG_PTR key = slot->key;
    std::shared_ptr<CompletionPort> port = queuePacket ? slot->port : nullptr;
    lock.unlock();
    if (result < 0) {
        overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(ntStatusFromWin32Error(static_cast<DWORD>(-result))));
        overlapped->InternalHigh = 0;
        SetLastError(static_cast<DWORD>(-result));
        return FALSE;
    }
    overlapped->Internal = STATUS_SUCCESS;
    overlapped->InternalHigh = static_cast<ULONG_PTR>(result);
    if (bytes)
        *bytes = static_cast<DWORD>(result);
    if (queuePacket)
        port->post(OVERLAPPED_ENTRY{key, overlapped, STATUS_SUCCESS, static_cast<DWORD>(result)});
    return TRUE;
}

BOOL startOverlappedIo(HANDLE handle, IoDirection direction, LPOVERLAPPED overlapped, const IoRequest& request,
                       DWORD* bytes) {
    std::shared_ptr<Descriptor> descriptor = lookupDescriptor(handle);
    if (!descriptor)
        return FALSE;
    return startOverlappedIo(descriptor->fd(), direction, overlapped, request, bytes);
}

// Aborted completions are queued before the port is dropped, and the generation bump makes stale
// any event epoll_wait has already returned for this fd. skipOnSuccess is reset even when there is
// no port.
void detachDescriptor(int fd) {
    Slot* slot = slots().find(fd, false);
    if (!slot)
        return;
    OVERLAPPED_ENTRY done[2];
    int count = 0;
    std::shared_ptr<CompletionPort> port;
    {
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->skipOnSuccess = false;
        if (!slot->port)
            return;
        for (int direction = 0; direction < 2; ++direction) {
            if (slot->operations[direction].overlapped)
                done[count++] = finish(*slot, direction, -static_cast<long long>(ERROR_OPERATION_ABORTED));
        }
        if (slot->inEpoll)
            ::epoll_ctl(slot->port->epollFd(), EPOLL_CTL_DEL, fd, nullptr);
        port = std::move(slot->port);
        ++slot->generation;
        slot->key = 0;
        slot->inEpoll = false;
        slot->registered = 0;
    }
    for (int i = 0; i < count; ++i)
        port->post(done[i]);
}

// Unlike detachDescriptor, keeps the port and any pending operations; clearing inEpoll makes the
// next arm use ADD.
void forgetRegistration(int fd) {
    Slot* slot = slots().find(fd, false);
    if (!slot)
        return;
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->inEpoll && slot->port)
        ::epoll_ctl(slot->port->epollFd(), EPOLL_CTL_DEL, fd, nullptr);
    slot->inEpoll = false;
    slot->registered = 0;
}

}  // namespace Platform

HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR completionKey,
                              DWORD /*concurrentThreads: every waiting thread may run*/) {
    if (fileHandle == INVALID_HANDLE_VALUE) {
        if (existingPort) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return Platform::createPort();
    }
    std::shared_ptr<Platform::Descriptor> descriptor = Platform::lookupDescriptor(fileHandle);
    if (!descriptor)
        return nullptr;
    // A port this call creates is closed again if association fails, keeping the error set by the
    // failing step.
    HANDLE port = existingPort ? existingPort : Platform::createPort();
    if (!port)
        return nullptr;
    std::shared_ptr<Platform::CompletionPort> object = Platform::lookupPort(port);
    if (!object || !Platform::associate(descriptor->fd(), std::move(object), completionKey)) {
        if (!existingPort) {
            DWORD error = GetLastError();
            CloseHandle(port);
            SetLastError(error);
        }
        return nullptr;
    }
    return port;
}

BOOL GetQueuedCompletionStatusEx(HANDLE port, LPOVERLAPPED_ENTRY entries, ULONG count, PULONG removed,
                                 DWORD milliseconds, BOOL /*alertable: no asynchronous procedure calls here*/) {
    // Zeroed first, so every failure leaves *removed at 0.
    if (removed)
        *removed = 0;
    if (!entries || !count || !removed) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<Platform::CompletionPort> object = Platform::lookupPort(port);
    if (!object)
        return FALSE;
    return object->dequeue(entries, count, removed, milliseconds);
}

BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR completionKey, LPOVERLAPPED* overlapped,
                               DWORD milliseconds) {
    if (!bytes || !completionKey || !overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *overlapped = nullptr;
    OVERLAPPED_ENTRY entry;
    ULONG removed = 0;
    if (!GetQueuedCompletionStatusEx(port, &entry, 1, &removed, milliseconds, FALSE))
        return FALSE;
    *bytes = entry.dwNumberOfBytesTransferred;
    *completionKey = entry.lpCompletionKey;
    *overlapped = entry.lpOverlapped;
    const NTSTATUS status = static_cast<NTSTATUS>(entry.Internal);
    // A failed operation's packet fills every output and still returns FALSE with its error; a
    // packet without an OVERLAPPED always returns TRUE.
    if (entry.lpOverlapped && status != STATUS_SUCCESS) {
        SetLastError(RtlNtStatusToDosError(status));
        return FALSE;
    }
    return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR completionKey, LPOVERLAPPED overlapped) {
    std::shared_ptr<Platform::CompletionPort> object = Platform::lookupPort(port);
    if (!object)
        return FALSE;
    // The packet carries whatever status the OVERLAPPED holds when posted, or 0 without one.
    const ULONG_PTR status = overlapped ? overlapped->Internal : 0;
    object->post(OVERLAPPED_ENTRY{completionKey, overlapped, status, bytes});
    return TRUE;
}

BOOL CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped) {
    std::shared_ptr<Platform::Descriptor> descriptor = Platform::lookupDescriptor(handle);
    if (!descriptor)
        return FALSE;
    // ERROR_NOT_FOUND when no outstanding operation matched.
    if (Platform::cancel(descriptor->fd(), overlapped, 0) == 0) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIo(HANDLE handle) {
    std::shared_ptr<Platform::Descriptor> descriptor = Platform::lookupDescriptor(handle);
    if (!descriptor)
        return FALSE;
    // Returns TRUE even when the thread had nothing outstanding.
    Platform::cancel(descriptor->fd(), nullptr, GetCurrentThreadId());
    return TRUE;
}

BOOL SetFileCompletionNotificationModes(HANDLE handle, UCHAR flags) {
    std::shared_ptr<Platform::Descriptor> descriptor = Platform::lookupDescriptor(handle);
    if (!descriptor)
        return FALSE;
    // Creates the slot, so the mode can be set before the descriptor is associated;
    // detachDescriptor clears it.
    Platform::Slot* slot = Platform::slots().find(descriptor->fd(), true);
    if (!slot) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->skipOnSuccess = (flags & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != 0;
    return TRUE;
}
