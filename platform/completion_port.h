#pragma once
// I/O completion ports over epoll.
//
// A port is an epoll instance, a queue of packets (posted ones, and completions that could not be handed
// straight to a waiting thread) and an eventfd that wakes a thread blocked on the port when the queue gets
// a packet. An overlapped operation is first tried non-blocking on the calling thread; only when the
// descriptor would block is it registered in epoll (edge-triggered, and left registered after the
// operation, so that the next one in that direction arms without a system call; a direction that becomes
// ready with nothing outstanding leaves the registration), and the thread that dequeues its readiness
// finishes it and returns its completion. Every thread waiting on the port waits in epoll_wait, so each readiness event and each wake
// reaches one thread, and a thread takes up to as many completions as it asked for in one call.
//
// Each descriptor carries one outstanding operation per direction (read, write), which is what every
// caller of this system issues; a second one in the same direction is refused with
// ERROR_INVALID_PARAMETER.

#include <cstddef>
#include <cstdint>

#include "platform/handle.h"
#include "platform/overlapped.h"

constexpr UCHAR FILE_SKIP_COMPLETION_PORT_ON_SUCCESS = 0x1;
constexpr UCHAR FILE_SKIP_SET_EVENT_ON_HANDLE = 0x2;
constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;

// With fileHandle INVALID_HANDLE_VALUE and no existing port: a new port. With a descriptor handle and a
// port: associates the descriptor with the port under the key (once per descriptor; it is switched to
// non-blocking mode) and returns the port.
HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR completionKey,
                              DWORD concurrentThreads);

// Removes up to count packets. FALSE with WAIT_TIMEOUT when none came in time, with
// ERROR_ABANDONED_WAIT_0 when the port was closed. Alertable waits have nothing to deliver here and are
// plain waits.
BOOL GetQueuedCompletionStatusEx(HANDLE port, LPOVERLAPPED_ENTRY entries, ULONG count, PULONG removed,
                                 DWORD milliseconds, BOOL alertable);

// One packet. A packet of a failed operation returns FALSE with its error and *overlapped set; a time-out
// returns FALSE with *overlapped null.
BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR completionKey, LPOVERLAPPED* overlapped,
                               DWORD milliseconds);

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR completionKey, LPOVERLAPPED overlapped);

// Cancels the outstanding operation of that OVERLAPPED on the handle (every one when overlapped is null),
// from any thread; it completes through the port with ERROR_OPERATION_ABORTED. FALSE with ERROR_NOT_FOUND
// when there is none.
BOOL CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped);

// Cancels the operations the calling thread issued on the handle.
BOOL CancelIo(HANDLE handle);

// FILE_SKIP_COMPLETION_PORT_ON_SUCCESS: an operation that completes at once queues no packet.
BOOL SetFileCompletionNotificationModes(HANDLE handle, UCHAR flags);

namespace Platform {

enum class IoDirection { Read = 0, Write = 1 };

// What an attempt returns when the descriptor would block; any other negative value is a negated Win32
// error code, zero or more the bytes the operation moved in all.
constexpr long long kIoNotReady = -static_cast<long long>(ERROR_IO_PENDING);

// One overlapped operation as the port carries it while it is outstanding. The overlapped socket calls
// are built on this: each is an attempt function over the descriptor plus whatever it needs.
struct IoRequest {
    // Tries the operation without blocking: first inside startOverlappedIo, then each time the descriptor
    // is ready in the operation's direction, until it returns anything but kIoNotReady. It translates
    // errno right after its system call. It may keep progress in the request (a write that must move all
    // its bytes counts them in transferred).
    long long (*attempt)(int fd, IoRequest& request) = nullptr;
    void* buffer = nullptr;
    size_t length = 0;
    uint64_t offset = 0;
    size_t transferred = 0;
    int flags = 0;
    // Anything else the attempt needs; it must stay valid until the operation completes.
    void* context = nullptr;
};

// Starts an overlapped operation on a descriptor handle that is associated with a port, with the Windows
// contract: TRUE when it completed at once (*bytes set; a packet is queued unless the handle skips the
// port on success), FALSE with ERROR_IO_PENDING when it will complete through the port, FALSE with the
// error when it failed at once (no packet).
BOOL startOverlappedIo(HANDLE handle, IoDirection direction, LPOVERLAPPED overlapped, const IoRequest& request,
                       DWORD* bytes);
// With associated given, a descriptor without a port is no error: *associated becomes false and nothing
// is done, so that the caller can complete the operation itself.
BOOL startOverlappedIo(int fd, IoDirection direction, LPOVERLAPPED overlapped, const IoRequest& request,
                       DWORD* bytes, bool* associated = nullptr);

// Called when a descriptor's last handle is closed, before the descriptor itself is: its outstanding
// operations complete with ERROR_OPERATION_ABORTED and it leaves its port.
void detachDescriptor(int fd);

// Called before another file takes the place of fd (dup3): its epoll registration belongs to the file that
// goes, so the next operation that must wait registers the descriptor anew.
void forgetRegistration(int fd);

}  // namespace Platform
