/*
 * Wraps Win32 handle calls. init classifies the handle with GetFileType: a disk file can seek, a
 * console drops the I/O manager and caps each call's size, and a handle used with an I/O manager
 * is registered with it and asked to skip completion packets when a call succeeds at once. read
 * and write share transfer, which either makes the call synchronously (on scheduler_ when one is
 * given) or issues it overlapped and parks the fiber until the I/O manager resumes it, then takes
 * the result from the OVERLAPPED. The cancel flags are checked at the start of every transfer.
 * With an I/O manager, seeking on a disk file only moves position_; every other call works on the
 * system's file pointer.
 */
#include "quarnel/streams/handle.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "platform/console.h"
#include "platform/file.h"
#include "quarnel/exception.h"
#include "quarnel/log.h"
#include "quarnel/log_format.h"
#include "quarnel/runtime_linking.h"

namespace Quarnel {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:streams:handle");

// Runs the rest of the scope on the given scheduler (when there is one) and returns to the calling
// fiber's scheduler on every way out.
class OnScheduler {
public:
    // The guard is created before the switch, so it is bound while the fiber still runs on its
    // caller's scheduler.
    explicit OnScheduler(Scheduler* scheduler) {
        if (scheduler) {
            back_.emplace();
            scheduler->switchTo();
        }
    }

private:
    // Stays empty when there is no scheduler, so nothing switches back either.
    std::optional<SchedulerSwitchGuard> back_;
};

}  // namespace

// INVALID_HANDLE_VALUE means that no handle is bound; the destructor and close both skip it.
HandleStream::HandleStream() : handle_(INVALID_HANDLE_VALUE) {}

// No I/O manager, no scheduler and a borrowed handle: every call is synchronous, and the handle is
// never closed here.
HandleStream::HandleStream(HANDLE handle) : handle_(INVALID_HANDLE_VALUE) {
    init(handle, nullptr, nullptr, false);
}

// Closes only an owned handle that close() has not already invalidated; a failure is logged rather
// than thrown, since this is a destructor.
HandleStream::~HandleStream() {
    if (handle_ != INVALID_HANDLE_VALUE && ownsHandle_) {
        BOOL ok = CloseHandle(handle_);
        DWORD error = GetLastError();
        QUARNEL_LOG_LEVEL(g_log, ok ? VERBOSE : ERROR)
            << this << " CloseHandle(" << handle_ << "): " << ok << " (" << Win32ErrorText{error} << ")";
    }
    readEvent_.fiber.reset();
    writeEvent_.fiber.reset();
}

void HandleStream::init(HANDLE handle, IOManager* ioManager, Scheduler* scheduler, bool ownsHandle) {
    handle_ = handle;
    ownsHandle_ = ownsHandle;
    // Clears the flags, so a stream that is bound again is not left cancelled.
    readCancelled_ = writeCancelled_ = false;
    ioManager_ = ioManager;
    scheduler_ = scheduler;

    const DWORD type = GetFileType(handle);
    disk_ = type == FILE_TYPE_DISK;
    if (type == FILE_TYPE_CHAR) {
        ioManager_ = nullptr;
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (!GetConsoleScreenBufferInfo(handle, &info))
            QUARNEL_THROW_FROM_ERROR(GetLastError(), "GetConsoleScreenBufferInfo");
        // Half the screen buffer's cells becomes the per-call cap: a 120 by 9001 buffer gives
        // 1080120 / 2 = 540060 bytes per ReadFile or WriteFile.
        const int32_t half = static_cast<int32_t>(info.dwSize.X) * info.dwSize.Y / 2;
        // A terminal that reports no size would otherwise allow no byte at all.
        if (half > 0) maxOpSize_ = static_cast<unsigned long long>(half);
    }
    if (ioManager_) {
        try {
            ioManager_->registerFile(handle);
        } catch (...) {
            // An owned handle is closed and invalidated, so the destructor does not close it a
            // second time; a borrowed one stays with the caller.
            if (ownsHandle_) {
                CloseHandle(handle_);
                handle_ = INVALID_HANDLE_VALUE;
            }
            throw;
        }
        // Records whether the skip mode took effect; without it, even a call that succeeds at once
        // queues a completion, and transfer must wait for it.
        skipCompletionPortOnSuccess_ =
            SetFileCompletionNotificationModes(
                handle, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE) != 0;
    }
}

template <class Call>
size_t HandleStream::transfer(bool reading, void* buffer, size_t len, Call call) {
    const char* name = reading ? "ReadFile" : "WriteFile";
    // Checked before anything is issued, so after a cancel no new call starts.
    if ((reading ? readCancelled_ : writeCancelled_).load()) QUARNEL_THROW(OperationAbortedException());
    // Only the synchronous path changes scheduler; an overlapped call is issued from the calling
    // fiber, which then yields for the completion.
    OnScheduler onScheduler(ioManager_ ? nullptr : scheduler_);
    AsyncEvent& event = reading ? readEvent_ : writeEvent_;
    OVERLAPPED* overlapped = nullptr;
    long long offset = 0;
    if (ioManager_) {
        // Registered before the call is issued, so the completion finds this fiber waiting.
        ioManager_->registerEvent(&event);
        overlapped = &event.overlapped;
        if (supportsSeek()) {
            offset = position_;
            // The 64-bit position is split into two 32-bit halves: 0x100000010 gives Offset 0x10
            // and OffsetHigh 1.
            overlapped->Offset = static_cast<DWORD>(offset);
            overlapped->OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
        }
    }
    // DWORD-sized and capped by maxOpSize_, so the caller may get fewer bytes than len: asking for
    // 5 GiB moves at most 4294967295 bytes.
    const auto count = static_cast<DWORD>(std::min<unsigned long long>(len, maxOpSize_));
    DWORD done = 0;
    const BOOL ok = call(buffer, count, &done, overlapped);
    const DWORD error = GetLastError();
    LogLevel level = ERROR;
    if (ok || (reading && error == ERROR_HANDLE_EOF))
        level = DEBUG;
    else if (ioManager_ && error == ERROR_IO_PENDING)
        level = TRACE;
    QUARNEL_LOG_LEVEL(g_log, level) << this << " " << name << "(" << handle_ << ", " << count << "): " << ok
                                    << " - " << done << " (" << Win32ErrorText{error} << ")";
    // Synchronous path: the count from the call is the result, and any failure throws.
    if (!ioManager_) {
        if (!ok) QUARNEL_THROW_FROM_ERROR(error, name);
        return done;
    }

    // An end of file reported at once ends the read with 0; the event is unregistered because no
    // completion follows.
    if (!ok && reading && error == ERROR_HANDLE_EOF) {
        ioManager_->unregisterEvent(&event);
        return 0;
    }
    if (!ok && error != ERROR_IO_PENDING) {
        ioManager_->unregisterEvent(&event);
        QUARNEL_THROW_FROM_ERROR(error, name);
    }
    // On immediate success in skip mode the OVERLAPPED is already filled in; otherwise the fiber
    // yields until the I/O manager resumes it on the completion.
    if (ok && skipCompletionPortOnSuccess_)
        ioManager_->unregisterEvent(&event);  // no completion will come
    else
        Scheduler::yieldToScheduler();

    // Both ways out leave the outcome in the OVERLAPPED: Internal holds the NTSTATUS, converted
    // here to a Win32 code, and InternalHigh holds the byte count.
    const DWORD status = RtlNtStatusToDosError(static_cast<NTSTATUS>(event.overlapped.Internal));
    const auto transferred = static_cast<size_t>(event.overlapped.InternalHigh);
    const bool fine = status == ERROR_SUCCESS || (reading && status == ERROR_HANDLE_EOF);
    QUARNEL_LOG_LEVEL(g_log, fine ? VERBOSE : ERROR) << this << " " << name << "(" << handle_ << ", " << count
                                                     << "): " << transferred << " (" << status << ")";
    if (reading && status == ERROR_HANDLE_EOF) return 0;
    if (status != ERROR_SUCCESS) QUARNEL_THROW_FROM_ERROR(status, name);
    // Advances from the offset captured before the call, not from position_ as it is now.
    if (supportsSeek()) position_ = offset + static_cast<long long>(transferred);
    return transferred;
}

size_t HandleStream::read(void* buffer, size_t len) {
    return transfer(true, buffer, len, [this](void* b, DWORD n, DWORD* done, OVERLAPPED* o) {
        return ReadFile(handle_, b, n, done, o);
    });
}

size_t HandleStream::write(const void* buffer, size_t len) {
    return transfer(
        false, const_cast<void*>(buffer), len,
        [this](void* b, DWORD n, DWORD* done, OVERLAPPED* o) { return WriteFile(handle_, b, n, done, o); });
}

// With an I/O manager only this direction's event is cancelled. Without one, CancelIoEx with no
// OVERLAPPED cancels every request that this process has on the handle, reads and writes alike.
void HandleStream::cancel(AsyncEvent& event) {
    if (ioManager_) {
        ioManager_->cancelEvent(handle_, &event);
        return;
    }
    // Nothing in progress is nothing to cancel: the flag already fails every later call.
    if (!CancelIoEx(handle_, nullptr) && GetLastError() != ERROR_NOT_FOUND)
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "CancelIoEx");
}

void HandleStream::cancelRead() {
    // The flag is set before the cancel, so a transfer that starts meanwhile fails at its own
    // check.
    readCancelled_ = true;
    cancel(readEvent_);
}

void HandleStream::cancelWrite() {
    writeCancelled_ = true;
    cancel(writeEvent_);
}

long long HandleStream::seek(long long offset, Anchor anchor) {
    // An overlapped disk handle keeps its own position: with position_ at 100, seek(-30, CURRENT)
    // gives 70, while seek(-200, CURRENT) throws and leaves 100 in place.
    if (ioManager_ && supportsSeek()) {
        long long target = offset;
        if (anchor == CURRENT)
            target = position_ + offset;
        else if (anchor == END)
            target = size() + offset;
        if (target < 0) QUARNEL_THROW(std::invalid_argument("resulting offset is negative"));
        position_ = target;
        return position_;
    }
    OnScheduler onScheduler(ioManager_ ? nullptr : scheduler_);
    LARGE_INTEGER distance, position;
    distance.QuadPart = offset;
    position.QuadPart = 0;
    // The anchor is passed through as a DWORD, so BEGIN, CURRENT and END must equal FILE_BEGIN,
    // FILE_CURRENT and FILE_END.
    const BOOL ok = SetFilePointerEx(handle_, distance, &position, static_cast<DWORD>(anchor));
    const DWORD error = GetLastError();
    QUARNEL_LOG_LEVEL(g_log, ok ? VERBOSE : ERROR)
        << this << " SetFilePointerEx(" << handle_ << ", " << offset << ", " << position.QuadPart << ", "
        << static_cast<int>(anchor) << "): " << ok << " (" << Win32ErrorText{error} << ")";
    if (!ok) QUARNEL_THROW_FROM_ERROR(error, "SetFilePointerEx");
    return position.QuadPart;
}

long long HandleStream::size() {
    OnScheduler onScheduler(scheduler_);
    LARGE_INTEGER size;
    size.QuadPart = 0;
    const BOOL ok = GetFileSizeEx(handle_, &size);
    const DWORD error = GetLastError();
    QUARNEL_LOG_VERBOSE(g_log) << this << " GetFileSizeEx(" << handle_ << ", " << size.QuadPart << "): " << ok
                               << " (" << Win32ErrorText{error} << ")";
    if (!ok) QUARNEL_THROW_FROM_ERROR(error, "GetFileSizeEx");
    return size.QuadPart;
}

void HandleStream::truncate(long long size) {
    OnScheduler onScheduler(scheduler_);
    // Saves the position, cuts at size, and restores the position before any throw: at 500,
    // truncate(100) ends the file at 100 and leaves the position at 500.
    const long long position = seek(0, CURRENT);
    seek(size, BEGIN);
    const BOOL ok = SetEndOfFile(handle_);
    const DWORD error = GetLastError();
    QUARNEL_LOG_LEVEL(g_log, ok ? VERBOSE : ERROR)
        << this << " SetEndOfFile(" << handle_ << "): " << ok << " (" << Win32ErrorText{error} << ")";
    seek(position, BEGIN);
    if (!ok) QUARNEL_THROW_FROM_ERROR(error, "SetEndOfFile");
}

void HandleStream::flush(bool) {
    OnScheduler onScheduler(scheduler_);
    const BOOL ok = FlushFileBuffers(handle_);
    const DWORD error = GetLastError();
    QUARNEL_LOG_LEVEL(g_log, ok ? VERBOSE : ERROR)
        << this << " FlushFileBuffers(" << handle_ << "): " << ok << " (" << Win32ErrorText{error} << ")";
    if (!ok) QUARNEL_THROW_FROM_ERROR(error, "FlushFileBuffers");
}

std::optional<size_t> HandleStream::copyTo(HandleStream& destination, size_t len) {
    // A cancelled side fails even when the copy would fall back anyway.
    if (readCancelled_ || destination.writeCancelled_) QUARNEL_THROW(OperationAbortedException());
    // Only two synchronous disk files, neither tied to a scheduler, are tried; anything else
    // returns nothing at once, and the caller reads and writes.
    if (ioManager_ || destination.ioManager_ || scheduler_ || destination.scheduler_ || !disk_ ||
        !destination.disk_)
        return std::nullopt;
    ULONGLONG copied = 0;
    const BOOL ok = Platform::copyFileData(handle_, destination.handle_, len, &copied);
    const DWORD error = GetLastError();
    QUARNEL_LOG_LEVEL(g_log, ok || error == ERROR_NOT_SUPPORTED ? DEBUG : ERROR)
        << this << " copy_file_range(" << handle_ << ", " << destination.handle_ << ", " << len << "): " << ok
        << " - " << copied << " (" << Win32ErrorText{error} << ")";
    if (!ok) {
        // An unsupported pair is not an error: the caller falls back.
        if (error == ERROR_NOT_SUPPORTED) return std::nullopt;
        QUARNEL_THROW_FROM_ERROR(error, "copy_file_range");
    }
    return static_cast<size_t>(copied);
}

void HandleStream::close(CloseType) {
    // A borrowed or already closed handle makes this a no-op, so close can be called again.
    if (handle_ == INVALID_HANDLE_VALUE || !ownsHandle_) return;
    OnScheduler onScheduler(scheduler_);
    const BOOL ok = CloseHandle(handle_);
    const DWORD error = GetLastError();
    QUARNEL_LOG_LEVEL(g_log, ok ? VERBOSE : ERROR)
        << this << " CloseHandle(" << handle_ << "): " << ok << " (" << Win32ErrorText{error} << ")";
    // Invalidated before the throw, so a failed close is not repeated by the destructor.
    handle_ = INVALID_HANDLE_VALUE;
    if (!ok) QUARNEL_THROW_FROM_ERROR(error, "CloseHandle");
}

}  // namespace Quarnel
