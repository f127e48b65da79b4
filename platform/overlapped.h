#pragma once
// The record of one overlapped operation and the NT status values its completion carries. A completion's
// status is an NTSTATUS in OVERLAPPED::Internal, as on Windows; RtlNtStatusToDosError turns it back into
// the Win32 error code the program speaks.

#include "platform/error.h"
#include "platform/types.h"

typedef unsigned char UCHAR;
typedef DWORD* LPDWORD;
typedef ULONG* PULONG;
typedef ULONG_PTR* PULONG_PTR;
typedef HANDLE* PHANDLE;
typedef LONG NTSTATUS;

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;      // completion status (NTSTATUS); STATUS_PENDING while the operation runs
    ULONG_PTR InternalHigh;  // bytes transferred
    union {
        struct {
            DWORD Offset;  // file position of a positioned handle
            DWORD OffsetHigh;
        };
        LPVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _OVERLAPPED_ENTRY {
    ULONG_PTR lpCompletionKey;
    LPOVERLAPPED lpOverlapped;
    ULONG_PTR Internal;  // the operation's status, as in its OVERLAPPED
    DWORD dwNumberOfBytesTransferred;
} OVERLAPPED_ENTRY, *LPOVERLAPPED_ENTRY;

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_PENDING = 0x103;
constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011);
constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);
constexpr NTSTATUS STATUS_PIPE_BROKEN = static_cast<NTSTATUS>(0xC000014B);

// Win32 error for an NT status. Unknown statuses give ERROR_MR_MID_NOT_FOUND (317), as on Windows.
ULONG RtlNtStatusToDosError(NTSTATUS status);

namespace Platform {

// The NT status a completion carries for a Win32 error code (0 for success). Codes without a status of
// their own travel in the Win32 facility (0xC007xxxx), which RtlNtStatusToDosError unwraps.
NTSTATUS ntStatusFromWin32Error(DWORD error);

}  // namespace Platform
