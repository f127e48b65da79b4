/*
 * Reports one fixed drive, C:, and reads free space from the POSIX file system behind a path.
 * Drive roots are judged by their letter alone; any other path counts as a drive root when it
 * exists as a folder.
 */
#include "platform/volume.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <string>

#include "platform/error.h"
#include "platform/path.h"

namespace {

// Bit 2 for the letter C, so GetLogicalDrives reports 0x4.
constexpr DWORD kDrives = 1u << ('C' - 'A');

// The letter of a drive root ("C:\", "C:", "\\?\C:\"), or 0.
wchar_t driveLetter(std::wstring root) {
    if (root.rfind(L"\\\\?\\", 0) == 0) root.erase(0, 4);
    if (root.size() < 2 || root.size() > 3 || root[1] != L':' || (root.size() == 3 && root[2] != L'\\'))
        return 0;
    // Clearing 0x20 turns an ASCII lower-case letter into upper case. "c:\" gives 'C', which
    // kDrives holds, so the result is DRIVE_FIXED; "D:" gives DRIVE_NO_ROOT_DIR.
    wchar_t letter = root[0] & ~0x20;
    return letter >= L'A' && letter <= L'Z' ? letter : 0;
}

}  // namespace

DWORD GetLogicalDrives() { return kDrives; }

UINT GetDriveTypeW(LPCWSTR rootPathName) {
    if (rootPathName == nullptr) return DRIVE_FIXED;  // the current folder's drive
    if (wchar_t letter = driveLetter(rootPathName))
        return kDrives & (1u << (letter - L'A')) ? DRIVE_FIXED : DRIVE_NO_ROOT_DIR;
    std::string native;
    struct stat info;
    if (Platform::nativePath(rootPathName, native) && ::stat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return DRIVE_FIXED;
    return DRIVE_NO_ROOT_DIR;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, PULARGE_INTEGER available, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree) {
    std::string native = ".";
    if (directoryName != nullptr && !Platform::nativePath(directoryName, native)) return FALSE;
    struct statvfs info;
    if (::statvfs(native.c_str(), &info) != 0) {
        Platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    // Block counts are widened before they are multiplied by the fragment size: 1000 available
    // blocks of 4096 bytes give 4096000.
    if (available) available->QuadPart = ULONGLONG(info.f_bavail) * info.f_frsize;
    if (total) total->QuadPart = ULONGLONG(info.f_blocks) * info.f_frsize;
    if (totalFree) totalFree->QuadPart = ULONGLONG(info.f_bfree) * info.f_frsize;
    return TRUE;
}
