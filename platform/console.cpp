/*
 * Describes a console screen buffer from the terminal's window size: the buffer is exactly the
 * window, placed at the origin.
 */
#include "platform/console.h"

#include <sys/ioctl.h>

#include <cstring>

#include "platform/descriptor.h"

BOOL GetConsoleScreenBufferInfo(HANDLE console, PCONSOLE_SCREEN_BUFFER_INFO info) {
    std::shared_ptr<Platform::Descriptor> descriptor = Platform::lookupDescriptor(console);
    if (!descriptor) return FALSE;
    winsize size;
    if (!info || ::ioctl(descriptor->fd(), TIOCGWINSZ, &size) != 0) {
        // A null info is ERROR_INVALID_PARAMETER and is tested before the ioctl; a failed ioctl is
        // ERROR_INVALID_HANDLE.
        SetLastError(info ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memset(info, 0, sizeof *info);
    info->dwSize = COORD{static_cast<SHORT>(size.ws_col), static_cast<SHORT>(size.ws_row)};
    // Right and bottom are inclusive: an 80x24 terminal gives columns 0 to 79 and rows 0 to 23.
    info->srWindow =
        SMALL_RECT{0, 0, static_cast<SHORT>(size.ws_col - 1), static_cast<SHORT>(size.ws_row - 1)};
    info->dwMaximumWindowSize = info->dwSize;
    return TRUE;
}
