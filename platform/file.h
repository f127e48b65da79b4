#pragma once
// The Windows file API over POSIX files: opening with access, share and creation flags, positions, sizes,
// truncation, flushing, file types, attributes and folders. Paths are taken as platform/path.h describes
// (Windows paths from a backed-up machine included). Files are descriptor handles (platform/descriptor.h),
// so ReadFile, WriteFile (platform/file_io.h), CloseHandle and the completion ports work on them.
//
// Share modes are enforced among the handles of this process, as Windows enforces them among all
// handles: an open whose access another handle does not share, or whose share mode does not cover
// another handle's access, fails with ERROR_SHARING_VIOLATION. Deleting on close (FILE_FLAG_DELETE_ON_CLOSE,
// which counts as delete access) removes the file when the last of this process's handles to it is closed;
// until then new opens of a file whose deleting handle was closed fail with ERROR_ACCESS_DENIED.

#include "platform/descriptor.h"
#include "platform/file_io.h"
#include "platform/types.h"

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD FILE_APPEND_DATA = 0x0004;
constexpr DWORD SYNCHRONIZE = 0x00100000;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;

constexpr DWORD MAX_PATH = 260;

typedef LARGE_INTEGER* PLARGE_INTEGER;

// Security attributes are not interpreted; file creation follows the umask. Of the flags, DELETE_ON_CLOSE,
// BACKUP_SEMANTICS (needed to open a folder) and WRITE_THROUGH act; OVERLAPPED is accepted, as is any
// attribute. CREATE_ALWAYS and OPEN_ALWAYS leave the last error ERROR_ALREADY_EXISTS when the file
// existed, ERROR_SUCCESS otherwise; CREATE_NEW on an existing file fails with ERROR_FILE_EXISTS; a missing
// folder on the way is ERROR_PATH_NOT_FOUND, a missing file ERROR_FILE_NOT_FOUND.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// A position before the start fails with ERROR_NEGATIVE_SEEK and leaves the position alone.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod);
// Files only; other handles fail with ERROR_INVALID_FUNCTION.
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
// Cuts or extends the file to the current position; needs write access (else ERROR_ACCESS_DENIED).
BOOL SetEndOfFile(HANDLE file);
// Writes the file's data and metadata through to the disk; needs write access. Pipes, sockets and devices
// have nothing to flush here and succeed.
BOOL FlushFileBuffers(HANDLE file);
// FILE_TYPE_DISK for files and block devices, FILE_TYPE_PIPE for pipes and sockets, FILE_TYPE_CHAR for
// character devices; FILE_TYPE_UNKNOWN with ERROR_INVALID_HANDLE otherwise. Success clears the last error.
DWORD GetFileType(HANDLE file);

// FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_READONLY (no write permission for the owner), or
// FILE_ATTRIBUTE_NORMAL when neither applies.
DWORD GetFileAttributesW(LPCWSTR fileName);
// A folder made in a folder that every user may write to (such as /tmp) is private to the user (0700),
// as a folder in a Windows user's own temporary folder is; elsewhere the umask applies. An existing folder
// fails with ERROR_ALREADY_EXISTS, a missing parent with ERROR_PATH_NOT_FOUND.
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES attributes);

namespace Platform {

// Copies up to `length` bytes from the source's file position to the destination's within the kernel,
// moving both positions as a read and a write would; *copied is 0 at the end of the source. Fails with
// ERROR_NOT_SUPPORTED when the system cannot copy between these two handles (other file systems, a
// destination opened for appending, handles without the access), so that the caller copies through memory
// instead; other failures carry their Windows code (ERROR_DISK_FULL and so on).
BOOL copyFileData(HANDLE source, HANDLE destination, ULONGLONG length, ULONGLONG* copied);

}  // namespace Platform
