#include "platform/error.h"

#include <cerrno>

namespace {
// Read through a function so that a fiber that moved to another thread never sees a cached address.
thread_local DWORD t_lastError = ERROR_SUCCESS;

__attribute__((noinline, noipa)) DWORD& lastErrorSlot() { return t_lastError; }
}  // namespace

DWORD GetLastError() { return lastErrorSlot(); }

void SetLastError(DWORD code) { lastErrorSlot() = code; }

namespace Platform {

DWORD win32ErrorFromErrno(int err, ErrnoContext context) {
    const bool socket = context == ErrnoContext::Socket;
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EMFILE: return socket ? WSAEMFILE : ERROR_TOO_MANY_OPEN_FILES;
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EACCES: return socket ? WSAEACCES : ERROR_ACCESS_DENIED;
        case EPERM: return ERROR_ACCESS_DENIED;
        case EROFS: return ERROR_WRITE_PROTECT;
        case EBADF: return socket ? WSAENOTSOCK : ERROR_INVALID_HANDLE;
        case ENOTSOCK: return WSAENOTSOCK;
        case ENOMEM: return socket ? WSAENOBUFS : ERROR_NOT_ENOUGH_MEMORY;
        case ENOBUFS: return WSAENOBUFS;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case EIO: return ERROR_GEN_FAILURE;
        case ETXTBSY:
        case EBUSY: return ERROR_SHARING_VIOLATION;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EINVAL: return socket ? WSAEINVAL : ERROR_INVALID_PARAMETER;
        case EFAULT: return socket ? WSAEFAULT : ERROR_NOACCESS;
        case EPIPE: return socket ? WSAESHUTDOWN : ERROR_BROKEN_PIPE;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case EFBIG: return ERROR_FILE_TOO_LARGE;
        case ENAMETOOLONG: return socket ? WSAENAMETOOLONG : ERROR_FILENAME_EXCED_RANGE;
        case ELOOP: return socket ? WSAELOOP : ERROR_CANT_RESOLVE_FILENAME;
        case EISDIR: return ERROR_ACCESS_DENIED;
        case ESPIPE: return ERROR_SEEK;
        case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
        case ENOTSUP: return socket ? WSAEOPNOTSUPP : ERROR_NOT_SUPPORTED;
        case ENODATA: return ERROR_NOT_FOUND;
        case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECANCELED: return ERROR_OPERATION_ABORTED;
        case EINTR: return WSAEINTR;
        case EAGAIN: return WSAEWOULDBLOCK;
        case EINPROGRESS: return WSAEINPROGRESS;
        case EALREADY: return WSAEALREADY;
        case EDESTADDRREQ: return WSAEDESTADDRREQ;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EPROTOTYPE: return WSAEPROTOTYPE;
        case ENOPROTOOPT: return WSAENOPROTOOPT;
        case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
        case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ENETRESET: return WSAENETRESET;
        case ECONNABORTED: return WSAECONNABORTED;
        case ECONNRESET: return WSAECONNRESET;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case ESHUTDOWN: return WSAESHUTDOWN;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case EHOSTDOWN: return WSAEHOSTDOWN;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        default: return ERROR_GEN_FAILURE;
    }
}

DWORD setLastErrorFromErrno(int err, ErrnoContext context) {
    DWORD code = win32ErrorFromErrno(err, context);
    SetLastError(code);
    return code;
}

}  // namespace Platform
