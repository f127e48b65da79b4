/*
 * Converts between NT statuses and Win32 errors for completions. Five statuses map one to one, and
 * every other Win32 code travels wrapped in the Win32 facility.
 */
#include "platform/overlapped.h"

namespace {
constexpr ULONG kWin32Facility = 0xC0070000;
}  // namespace

ULONG RtlNtStatusToDosError(NTSTATUS status) {
    const ULONG value = static_cast<ULONG>(status);
    switch (status) {
        case STATUS_SUCCESS: return ERROR_SUCCESS;
        case STATUS_PENDING: return ERROR_IO_PENDING;
        case STATUS_END_OF_FILE: return ERROR_HANDLE_EOF;
        case STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
        case STATUS_PIPE_BROKEN: return ERROR_BROKEN_PIPE;
        default: break;
    }
    // Unwraps the facility, so 0xC0070005 gives 5. ntStatusFromWin32Error keeps only the low 16
    // bits, so only codes up to 0xFFFF survive the round trip.
    if ((value & 0xFFFF0000) == kWin32Facility)
        return value & 0xFFFF;
    return ERROR_MR_MID_NOT_FOUND;
}

namespace Platform {

NTSTATUS ntStatusFromWin32Error(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS: return STATUS_SUCCESS;
        case ERROR_IO_PENDING: return STATUS_PENDING;
        case ERROR_HANDLE_EOF: return STATUS_END_OF_FILE;
        case ERROR_OPERATION_ABORTED: return STATUS_CANCELLED;
        case ERROR_BROKEN_PIPE: return STATUS_PIPE_BROKEN;
        default: return static_cast<NTSTATUS>(kWin32Facility | (error & 0xFFFF));
    }
}

}  // namespace Platform
