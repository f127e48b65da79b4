#include "platform/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor.h"

BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES /*attributes*/, DWORD size) {
    if (!readPipe || !writePipe) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        Platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    if (size)
        ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size));  // a hint: the kernel may refuse it
    HANDLE readHandle = Platform::handleFromDescriptor(fds[0]);
    if (!readHandle) {
        ::close(fds[1]);
        return FALSE;
    }
    HANDLE writeHandle = Platform::handleFromDescriptor(fds[1]);
    if (!writeHandle) {
        DWORD error = GetLastError();
        CloseHandle(readHandle);
        SetLastError(error);
        return FALSE;
    }
    *readPipe = readHandle;
    *writePipe = writeHandle;
    return TRUE;
}
