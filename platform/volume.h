#pragma once
// Drives and free space. The restored drives live in folders of this machine's one file system
// (platform/path.h), so the system shows one fixed drive, C:, the drive a destination such as
// "C:\Restore" names; other letters are no drives here, though a recorded path may still name them.

#include "platform/types.h"

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Bit 0 for A: to bit 25 for Z:.
DWORD GetLogicalDrives();

// DRIVE_FIXED for the root of a drive GetLogicalDrives reports and for an existing POSIX folder;
// DRIVE_NO_ROOT_DIR otherwise.
UINT GetDriveTypeW(LPCWSTR rootPathName);

// The bytes available to the caller, the total bytes and the free bytes of the file system that holds the
// folder; any out pointer may be null. Fails with the folder's error.
BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, PULARGE_INTEGER freeBytesAvailableToCaller,
                         PULARGE_INTEGER totalNumberOfBytes, PULARGE_INTEGER totalNumberOfFreeBytes);
